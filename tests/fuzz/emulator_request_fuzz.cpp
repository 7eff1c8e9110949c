// The emulator's reading of a request, which every end-to-end test stands on: the HTTP
// head and body as a connection reads them, the multipart form of an upload, the query,
// the JSON body of the token exchange, and the request log's record of it all.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth.h"
#include "console_store.h"
#include "fuzz_input.h"
#include "http_server.h"
#include "multipart.h"
#include "request_log.h"
#include "service_api.h"
#include "update_store.h"
#include "util.h"

namespace {

// The token exchange needs the emulator's credentials: made once, in a folder of their own.
emulator::Auth& auth() {
  static emulator::Auth* made = [] {
    static std::string dir = [] {
      char name[] = "/tmp/varnook-fuzz-XXXXXX";
      const char* made_dir = ::mkdtemp(name);
      return std::string(made_dir ? made_dir : "/tmp");
    }();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    auto* a = new emulator::Auth;
    a->Load(dir, 60, 0);
    return a;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const unsigned char which = input.Byte();
  const std::string bytes = input.Rest();
  emulator::HttpRequest request;
  if (which % 2 == 0) {
    const int status = emulator::ParseRequest(bytes, 1 << 20, &request);
    fuzz::Require(status == 0 || status == -1 || status == 400 || status == 413 || status == 431);
    if (status != 0) return 0;
  } else {
    // A body alone, under a multipart type whose boundary is the text before the first line end.
    const auto end = bytes.find('\n');
    request.method = "POST";
    request.target = request.path = "/oauth/token";
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + bytes.substr(0, end)}};
    request.body = end == std::string::npos ? "" : bytes.substr(end + 1);
  }
  std::vector<emulator::MultipartPart> parts;
  if (emulator::ParseMultipart(request.header("Content-Type"), request.body, &parts).empty()) {
    for (const auto& part : parts) {
      fuzz::Require(part.data.empty() ||
                    (part.data.data() >= request.body.data() &&
                     part.data.data() + part.data.size() <= request.body.data() + request.body.size()));
    }
  }
  emulator::QueryValue(request.query, "path");
  emulator::RequestLog log;
  log.Add(request);
  emulator::Dump(log.All());
  if (request.method == "POST" && request.path == "/oauth/token") {
    emulator::ConsoleStore* no_consoles = nullptr;
    emulator::UpdateStore updates;
    const emulator::ServiceContext context{&auth(), no_consoles, &updates};
    const emulator::HttpResponse answer = emulator::HandleService(context, request);
    fuzz::Require(answer.status == 401 || answer.status == 405);
  }
  return 0;
}
