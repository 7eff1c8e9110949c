// The service's answers as the mount reads them: a folder listing turned into
// entries, and the outputs of the console commands that change files.
#include <string>

#include "fuzz_input.h"
#include "mountfs/remote/http_remote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const unsigned char which = input.Byte();
  const std::string body = input.Rest();
  if (which % 2 == 0) {
    for (const auto& entry : mountfs::ParseListing(body)) fuzz::Require(mountfs::IsSafeName(entry.name));
  } else {
    const mountfs::RemoteResult result = mountfs::CommandOutcome(body);
    // Nothing but an object of empty outputs is a success.
    fuzz::Require(result.ok() || !result.detail.empty());
  }
  return 0;
}
