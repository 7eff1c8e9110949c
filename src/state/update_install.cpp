/*
 * Decides whether a downloaded file can run in place of the current program, and swaps it in. The
 * checks compare the ELF header with a reference image, then test that the tables and segments it
 * names fit inside the file. Installation sets owner and mode first and then renames, falling back
 * to a copy beside the target when the two are on different file systems. Errors travel as texts,
 * where an empty one means success, so later steps run only while the text is empty.
 */
#include "state/update_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "frontend/error.h"
#include "frontend/settings.h"

namespace state {
namespace {

constexpr size_t kIdentSize = 16;
constexpr unsigned char kClass32 = 1, kClass64 = 2;
constexpr unsigned char kLittleEndian = 1, kBigEndian = 2;
constexpr std::uint16_t kTypeExec = 2, kTypeDyn = 3;

// Reads two bytes in the order the header itself declares, so the caller must have checked that
// pos + 1 lies inside it. The bytes 3E 00 give 62 when little-endian and 15872 when big-endian.
std::uint16_t half(std::string_view header, size_t pos) {
  const auto b0 = static_cast<unsigned char>(header[pos]), b1 = static_cast<unsigned char>(header[pos + 1]);
  return header[5] == kBigEndian ? static_cast<std::uint16_t>(b0 << 8 | b1) : static_cast<std::uint16_t>(b1 << 8 | b0);
}

// Reads errno, so it has to run before any cleanup call, such as close, that could overwrite it.
std::string sysError(const std::string& what) { return what + ": " + ErrnoText(errno); }

// Returns fewer than `size` bytes for a shorter file, which is no error here; the header
// comparison judges the length. After a read error the partial bytes are still returned, so
// callers test `err` first.
std::string readHead(const std::string& path, size_t size, Error& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = sysError("cannot read " + path);
    return "";
  }
  std::string head(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, head.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("cannot read " + path);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// Little- or big-endian unsigned field of `size` bytes at `pos`, as the ELF header's byte order says.
std::uint64_t field(std::string_view bytes, size_t pos, size_t size, bool big_endian) {
  // Takes the most significant byte first in either order. For the little-endian bytes 34 12 it
  // reads index 1, then index 0, and gives 0x1234. The caller guarantees that pos + size lies
  // within `bytes`.
  std::uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(bytes[pos + (big_endian ? i : size - 1 - i)]);
    value = value << 8 | b;
  }
  return value;
}

// Whether [offset, offset + count * size) lies within `file_size`, without overflow.
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t file_size) {
  // This test keeps the subtraction below from wrapping around. With a 100-byte file, offset 40
  // and entries of 32 bytes, 60 / 32 leaves room for one entry, so a count of 2 is refused without
  // multiplying.
  if (offset > file_size) return false;
  if (size != 0 && count > (file_size - offset) / size) return false;
  return true;
}

// End of file and a read error both just shorten the result, so the caller has to look at its
// size.
std::string readAt(int fd, std::uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// A refused change of owner is tolerated, while a refused change of mode stops the installation.
// The mask keeps the set-id and sticky bits along with the ordinary permissions.
Error applyOwnerAndMode(int fd, const struct stat& st) {
  // Ownership first: a change of owner clears set-id bits that the mode then restores.
  // Only root may give a file away; an ordinary user's own file keeps its owner anyway.
  (void)::fchown(fd, st.st_uid, st.st_gid);
  if (::fchmod(fd, st.st_mode & 07777) != 0) return sysError("cannot set the permission bits");
  return "";
}

// A rename cannot cross file systems, so the bytes are first copied into the target's own
// directory, where the final rename is atomic again.
Error copyBeside(const std::string& download, const std::string& target, const struct stat& st) {
  const std::filesystem::path target_path(target);
  // For "/usr/bin/varnook" this gives "/usr/bin/.varnook.update-XXXXXX"; mkostemp then replaces
  // the X's in `temp` itself, so later uses see the real name.
  std::string temp = (target_path.parent_path() / ("." + target_path.filename().string() + ".update-XXXXXX")).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return sysError("cannot create a temporary file beside " + target);
  const frontend::PendingTempPath pending(temp);
  const int in = ::open(download.c_str(), O_RDONLY | O_CLOEXEC);
  Error err = in < 0 ? sysError("cannot read the download") : "";
  char buffer[1 << 16];
  while (err.empty()) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = sysError("cannot read the download");
    if (n <= 0) break;
    // One write may take only part of the buffer, so `done` advances by what was accepted until
    // all n bytes are out.
    for (ssize_t done = 0; done < n && err.empty();) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = sysError("cannot write " + temp);
      else done += w;
    }
  }
  if (in >= 0) ::close(in);
  if (err.empty()) err = applyOwnerAndMode(out, st);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete program.
  if (err.empty() && ::fsync(out) != 0) err = sysError("cannot write " + temp);
  // The descriptor is closed on every path, but a failure here is reported only if nothing went
  // wrong earlier.
  if (::close(out) != 0 && err.empty()) err = sysError("cannot write " + temp);
  if (err.empty() && ::rename(temp.c_str(), target.c_str()) != 0) err = sysError("cannot replace " + target);
  // Failure removes the copy and keeps the download; after success the copy has become the target,
  // so the download is what remains to delete.
  if (!err.empty()) ::unlink(temp.c_str());
  else ::unlink(download.c_str());
  return err;
}

}  // namespace

// The path stays empty until Create succeeds, so an object that never got a file removes nothing.
TempDownload::~TempDownload() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty() && !released_) ::unlink(path_.c_str());
}

Error TempDownload::Create(const std::string& directory) {
  std::string pattern = directory + "/varnook-" + frontend::version + "XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL and mode 0600
  if (fd_ < 0) return std::string("cannot create a temporary file: ") + ErrnoText(errno);
  path_ = pattern;
  pending_.emplace(path_);
  return "";
}

// The reference is tested first, so that an unreadable format of the running program is not blamed
// on the download.
Error CompareElfHeaders(std::string_view candidate, std::string_view reference) {
  // Twenty bytes reach through the machine field at 18 and 19, the last one compared.
  const auto plain = [](std::string_view h) { return h.size() >= 20 && h.substr(0, 4) == "\x7f" "ELF"; };
  if (!plain(reference)) return "the running program's own format is unknown";
  if (!plain(candidate)) return "not an executable for this platform (no ELF header)";
  const size_t header_size = candidate[4] == kClass64 ? 64 : candidate[4] == kClass32 ? 52 : 0;
  if (header_size == 0 || (candidate[5] != kLittleEndian && candidate[5] != kBigEndian))
    return "not an executable for this platform (malformed ELF header)";
  if (candidate.size() < header_size) return "not an executable for this platform (ELF header cut short)";
  if (candidate[4] != reference[4] || candidate[5] != reference[5] || half(candidate, 18) != half(reference, 18))
    return "not an executable for this platform (built for another machine)";
  // Position-independent executables carry the same type as shared objects, so both values are
  // accepted.
  const std::uint16_t type = half(candidate, 16);
  if (type != kTypeExec && type != kTypeDyn) return "not an executable for this platform (not a program image)";
  return "";
}

// Works from the file's real size: fixed header first, then the two tables, then each segment.
// Every stage relies on the one before it having passed.
Error CheckElfExtents(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("cannot read " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const Error err = sysError("cannot examine " + path);
    ::close(fd);
    return err;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string header = readAt(fd, 0, 64);
  const bool wide = header.size() >= 5 && header[4] == kClass64;
  const bool big = header.size() >= 6 && header[5] == kBigEndian;
  Error err;
  // `wide` is false when even the class byte is missing, so an empty file is measured against 52
  // and refused.
  if (header.size() < (wide ? 64u : 52u)) {
    err = "the download is cut short (ELF header incomplete)";
  } else {
    const std::uint64_t phoff = field(header, wide ? 32 : 28, wide ? 8 : 4, big);
    const std::uint64_t shoff = field(header, wide ? 40 : 32, wide ? 8 : 4, big);
    const std::uint64_t phentsize = field(header, wide ? 54 : 42, 2, big);
    const std::uint64_t phnum = field(header, wide ? 56 : 44, 2, big);
    const std::uint64_t shentsize = field(header, wide ? 58 : 46, 2, big);
    const std::uint64_t shnum = field(header, wide ? 60 : 48, 2, big);
    const size_t entry_min = wide ? 56 : 32;
    // The minimum entry size keeps the field reads in the loop below inside their own entry.
    if (phnum == 0 || phentsize < entry_min) {
      err = "not an executable for this platform (no program headers)";
    } else if (!within(phoff, phnum, phentsize, size)) {
      err = "the download is cut short (program headers beyond its end)";
    } else if (shoff != 0 && !within(shoff, shnum, shentsize, size)) {
      err = "the download is cut short (section headers beyond its end)";
    } else {
      const std::string table = readAt(fd, phoff, static_cast<size_t>(phnum * phentsize));
      for (std::uint64_t i = 0; i < phnum && err.empty(); ++i) {
        const size_t at = static_cast<size_t>(i * phentsize);
        const std::uint64_t offset = field(table, at + (wide ? 8 : 4), wide ? 8 : 4, big);
        const std::uint64_t filesz = field(table, at + (wide ? 32 : 16), wide ? 8 : 4, big);
        // A segment at offset 4096 with 1280 bytes in the file needs a file of at least 5376
        // bytes.
        if (!within(offset, 1, filesz, size)) err = "the download is cut short (a segment lies beyond its end)";
      }
    }
  }
  ::close(fd);
  return err;
}

Error CheckExecutableFile(const std::string& candidate_path, const std::string& reference_path) {
  Error err;
  const std::string reference = readHead(reference_path, 64, err);
  if (!err.empty()) return err;
  const std::string candidate = readHead(candidate_path, 64, err);
  if (!err.empty()) return err;
  // Class and byte order are settled here, before the extents are computed from offsets that
  // depend on them.
  if (err = CompareElfHeaders(candidate, reference); !err.empty()) return err;
  return CheckElfExtents(candidate_path);
}

Error InstallExecutable(const std::string& download, const std::string& target, const struct stat& target_stat) {
  // The new file gets its owner and mode before it takes the target's name, so the
  // program is never, even briefly, in place with the download's private mode.
  const int fd = ::open(download.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("cannot open the download");
  Error err = applyOwnerAndMode(fd, target_stat);
  ::close(fd);
  if (!err.empty()) return err;
  if (::rename(download.c_str(), target.c_str()) == 0) return "";
  // Only a crossing of file systems leads to the copy; any other reason, such as a directory
  // without write permission, is final.
  if (errno != EXDEV) return sysError("cannot replace " + target);
  return copyBeside(download, target, target_stat);
}

}  // namespace state
