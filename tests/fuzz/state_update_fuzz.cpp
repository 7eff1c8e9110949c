// The update server's answers: the version text, and a downloaded image, which is
// accepted only when it is a whole executable of this machine.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fuzz_input.h"
#include "state/update.h"
#include "state/update_install.h"
#include "state/version_compare.h"

namespace {

// The running program's own head, so inputs can start from a real one.
std::string ownHead() {
  static const std::string head = [] {
    std::string out(64, '\0');
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, out.data(), out.size(), 0);
    if (fd >= 0) ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }();
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const unsigned char which = input.Byte();
  if (which % 2 == 0) {
    const std::string body = input.Rest();
    if (const auto version = state::VersionFromAnswer(body)) {
      fuzz::Require(!version->empty() && version->find_first_not_of("0123456789.") == std::string::npos);
      state::IsNewerVersion(*version, "1.22");
    }
    state::VersionNumber(body);
    return 0;
  }
  // Odd selectors past 1 put the running program's own ELF header in front of the rest,
  // so the checks of the program and section headers are reached.
  std::string image = input.Rest();
  if (which % 4 == 3) {
    const std::string head = ownHead();
    if (image.size() < head.size()) image.resize(head.size(), '\0');
    image.replace(0, std::min<std::size_t>(image.size(), 20), head.substr(0, 20));
  }
  const int fd = ::memfd_create("candidate", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size())) {
    const Error err = state::CheckExecutableFile("/proc/self/fd/" + std::to_string(fd));
    if (err.empty()) fuzz::Require(state::CompareElfHeaders(image, ownHead()).empty());
  }
  ::close(fd);
  return 0;
}
