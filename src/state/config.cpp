/*
 * Reads, changes and rewrites the INI configuration file in the home directory's .varnook folder.
 * Getters go through LoadConfig without the lock: a save swaps the finished file in by rename, so
 * a reader meets either the old text or the new. Setters pass a lambda to ModifyConfig, which
 * locks, loads, applies it and hands the document to saveDocument. A missing file is a load error,
 * so CreateConfigDir has to have made it before a change can be saved. Failures surface
 * differently by accessor: some return them, some print them, some give back an empty value.
 */
#include "state/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "frontend/error.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/platform.h"
#include "frontend/settings.h"

namespace state {
namespace {

const char* const kCredentials = "credentials";
const char* const kMounts = "mounts";

std::string configDir() { return frontend::getHomeDir() + "/.varnook"; }
std::string configPath() { return configDir() + "/config"; }

// Reads errno, so it must run right after the failed call, before a close or unlink can overwrite
// it.
Error sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + ErrnoText(errno);
}

void printError(const std::string& text) {
  frontend::NoteFailure();
  frontend::Print(frontend::color(text, "error") + "\n");
}

Result<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", sysError("open", path)};
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which may change errno. Text read so far is dropped, so a caller
      // does not parse half a file.
      Error err = sysError("read", path);
      ::close(fd);
      return {"", err};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {text, ""};
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked for: of 10000 bytes, 4096 written leaves done at
    // 4096 and the next round sends the other 5904.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A configuration file that is a link (into a dotfiles folder, say) stays one:
// the file it leads to is the one replaced.
std::string throughLinks(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  // Follows a chain of links to its end, so that the temporary file is made in the real file's
  // folder and the rename need not cross filesystems. For a link that leads nowhere this fails,
  // and the link's own path is used.
  const auto target = std::filesystem::canonical(path, ec);
  return ec ? path : target.string();
}

// The whole document goes to a fresh 0600 file beside the old one, which then
// takes the old one's name; a failure leaves the old file and no temporary file.
Error saveDocument(const std::string& link_path, const IniDocument& doc) {
  const std::string path = throughLinks(link_path);
  const std::string text = doc.Write();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Adding the attempt number changes the name even when the clock reads the same twice. O_EXCL
    // below refuses a name in use, and that refusal alone leads to another try.
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count() + attempt;
    tmp = path + "." + std::to_string(stamp) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return sysError("open", tmp);
  }
  if (fd < 0) return sysError("open", tmp);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = sysError("chmod", tmp);
  if (err.empty() && !writeAll(fd, text)) err = sysError("write", tmp);
  // The data must reach the disk before the rename, or a crash could leave the configuration's
  // name on an empty or partial file.
  if (err.empty() && ::fsync(fd) != 0) err = sysError("sync", tmp);
  // The descriptor is closed on failure too, but an earlier error is the one kept.
  if (::close(fd) != 0 && err.empty()) err = sysError("close", tmp);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = sysError("rename", tmp);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

// Advisory lock on a file beside the configuration file, held across one
// load-change-save so that concurrent processes never drop each other's changes.
// Without a usable lock file (directory missing or read-only) the accessor goes
// on unlocked: then the save cannot succeed anyway and reports as it would.
class ConfigLock {
 public:
  ConfigLock() {
    const std::string lock_path = configPath() + ".lock";
    // The lock sits on its own file because a save replaces the configuration file: a lock on that
    // would stay with the old inode while a later process locked the new one.
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~ConfigLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Result<IniDocument> LoadConfig() {
  const std::string path = configPath();
  auto text = readWhole(path);
  if (!text.ok()) return {{}, text.err};
  std::string why;
  auto doc = IniDocument::Parse(text.value, &why);
  if (!doc) return {{}, path + ": " + why};
  return {std::move(*doc), ""};
}

std::string ConfigParseFailure() {
  const auto text = readWhole(configPath());
  if (!text.ok()) return "";
  std::string why;
  if (IniDocument::Parse(text.value, &why)) return "";
  return "The configuration file " + configPath() + " cannot be read at " + why;
}

ConfigChange ModifyConfig(const std::function<bool(IniDocument&)>& change) {
  // Declared first, so it is taken before the load and released after the save; loading outside it
  // could bring back a value another process had just replaced.
  ConfigLock lock;
  ConfigChange result;
  auto loaded = LoadConfig();
  if (!loaded.ok()) {
    result.load_error = loaded.err;
    return result;
  }
  if (change(loaded.value)) result.save_error = saveDocument(configPath(), loaded.value);
  return result;
}

Error CreateConfigDir() {
  const std::string dir = configDir();
  // A failed mkdir is not reported, since the directory may simply be there already; if it is
  // really missing, the open below fails and reports.
  if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);  // exact mode whatever the umask
  const std::string path = configPath();
  struct stat st {};
  // lstat looks at the link itself, so a configuration file that is a link counts as present even
  // when its target is missing.
  if (::lstat(path.c_str(), &st) == 0) return "";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another process created it between the two calls, which serves just as well.
    if (errno == EEXIST) return "";
    return sysError("open", path);
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return "";
}

std::pair<std::string, std::string> GetCredentialsFromFile() {
  auto doc = LoadConfig();
  if (!doc.ok()) return {"", ""};
  return {doc.value.Get(kCredentials, "client_id"), doc.value.Get(kCredentials, "client_secret")};
}

Error SaveCredentialsToFile(const std::string& client_id, const std::string& client_secret) {
  // Saving a value that would not read back would make the whole file unreadable.
  if (!IniDocument::CanHold(client_id)) return "the client id cannot be stored in " + configPath();
  if (!IniDocument::CanHold(client_secret)) return "the client secret cannot be stored in " + configPath();
  // Both values go in one save, so no reader pairs a new id with an old secret.
  const auto result = ModifyConfig([&](IniDocument& doc) {
    doc.Set(kCredentials, "client_id", client_id);
    doc.Set(kCredentials, "client_secret", client_secret);
    return true;
  });
  return result.load_error.empty() ? result.save_error : result.load_error;
}

std::string GetTokenAccessFromFile() {
  auto doc = LoadConfig();
  if (!doc.ok()) return "";
  return doc.value.Get(kCredentials, "access_token");
}

std::string GetTokenOwnerFromFile() {
  auto doc = LoadConfig();
  if (!doc.ok()) return "";
  return doc.value.Get(kCredentials, "token_owner");
}

void SaveTokenToFile(const std::string& access_token) { SaveTokenToFile(access_token, ""); }

void SaveTokenToFile(const std::string& access_token, const std::string& owner) {
  const auto result = ModifyConfig([&](IniDocument& doc) {
    doc.Set(kCredentials, "access_token", access_token);
    if (!owner.empty()) doc.Set(kCredentials, "token_owner", owner);
    return true;
  });
  if (!result.load_error.empty()) {
    printError("Error2.");
    printError(frontend::msg_rwperms());
  } else if (!result.save_error.empty()) {
    printError("Error.");
    printError(frontend::msg_rwperms());
  }
}

Error SaveMountsToFile(const std::string& container, const std::string& mountpoint) {
  if (!IniDocument::CanHold(mountpoint)) return "the mount path cannot be stored in " + configPath();
  const auto result = ModifyConfig([&](IniDocument& doc) {
    doc.Set(kMounts, container, mountpoint);
    return true;
  });
  if (!result.load_error.empty()) return result.load_error;
  // Unlike a load error, a failed save is printed and not returned, so an empty result does not
  // prove the mount was stored.
  if (!result.save_error.empty()) printError(frontend::msg_rwperms());
  return "";
}

Error RemoveMountFromFile(const std::string& container) {
  const auto result = ModifyConfig([&](IniDocument& doc) {
    doc.Delete(kMounts, container);
    return true;
  });
  if (!result.load_error.empty()) return result.load_error;
  if (!result.save_error.empty()) printError(frontend::msg_rwperms());
  return "";
}

std::string GetMountsFromFile(const std::string& container) {
  auto doc = LoadConfig();
  if (!doc.ok()) {
    printError("Error1.");
    printError(frontend::msg_rwperms());
    return "";
  }
  return doc.value.Get(kMounts, container);
}

// The container names in file order; empty when there are none and also after a failed load, which
// is printed.
std::vector<std::string> GetAllMountsFromFile() {
  auto doc = LoadConfig();
  if (!doc.ok()) {
    printError("Error.");
    printError(frontend::msg_rwperms());
    return {};
  }
  return doc.value.Keys(kMounts);
}

}  // namespace state
