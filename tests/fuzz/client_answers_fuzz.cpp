// The service's answers as the client decodes them: one console, the console list,
// the stacks and the outputs of exec, each with any status and any body.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "api/consoles.h"
#include "api/stacks.h"
#include "fuzz_input.h"
#include "varnook/console.h"

namespace {

// A list with undecodable members prints a notice on every input: not the fuzzer's output.
const bool quiet = [] {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const unsigned char which = input.Byte();
  // Mostly a success; otherwise two bytes pick any status from 100 to 599, 401 and 429 included.
  const unsigned char status = input.Byte();
  net::Response response;
  response.status = status < 128 ? 200 : 100 + (((status - 128) << 8) | input.Byte()) % 500;
  response.status_line = "HTTP/1.1 " + std::to_string(response.status) + " Whatever";
  response.body = input.Rest();
  switch (which % 5) {
    case 0: {
      const auto list = api::DecodeConsoleList(response);
      if (response.status < 200 || response.status > 299) fuzz::Require(!list.ok());
      break;
    }
    case 1: {
      const auto stacks = api::DecodeStackList(response);
      if (response.status < 200 || response.status > 299) fuzz::Require(!stacks.ok());
      break;
    }
    case 2: {
      const auto outputs = api::DecodeExecAnswer(response);
      if (response.status >= 400) fuzz::Require(!outputs.ok());
      break;
    }
    case 3: varnook::DecodeConsole(response.body); break;
    default: varnook::DecodeCommands(response.body); break;
  }
  return 0;
}
