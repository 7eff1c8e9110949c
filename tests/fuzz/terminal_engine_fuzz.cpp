// The container engine's answers: the head of the answer to exec start (the upgrade),
// read by the same HTTP parser as the client's, and the exec create and inspect bodies.
#include <boost/beast/http.hpp>
#include <string>

#include "fuzz_input.h"
#include "terminal/engine_client.h"
#include "terminal/engine_errors.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const unsigned char which = input.Byte();
  const std::string bytes = input.Rest();
  switch (which % 3) {
    case 0: {
      http::response_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::beast::error_code ec;
      std::size_t used = 0;
      while (!ec && used < bytes.size() && !parser.is_header_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (n == 0) break;
        used += n;
      }
      if (!ec && parser.is_header_done()) {
        const int status = static_cast<int>(parser.get().result_int());
        if (status < 200 || status >= 400)
          terminal::EngineStatusError(status, bytes.substr(used), "https://127.0.0.1:2376/v1.22/exec/x/start");
      }
      break;
    }
    case 1: {
      const auto id = terminal::ExecIdFromAnswer(bytes);
      fuzz::Require(id.ok() != id.value.empty());
      break;
    }
    default: terminal::RunningFromAnswer(bytes); break;
  }
  return 0;
}
