/*
 * Maps paths a console uses to real files below its directory, and describes those files for
 * listings and searches. ResolveInApp first normalises the path as text, then follows symbolic
 * links on disk, and tests the result against the root at both stages. ListDirectory and Search
 * use lstat, so a link is described as a link, not as its target. Two caches, each with its own
 * mutex, save repeated work: one for content types and one for resolved roots.
 */
#include "console_files.h"

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "util.h"

namespace emulator {
namespace fs = std::filesystem;

namespace {

// Compares whole path components, not characters: /app/x lies within /app, but /application does
// not, though its text begins the same. A path lies within itself.
bool Within(const fs::path& inner, const fs::path& root) {
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *i != *r) return false;
  return true;
}

// Validates UTF-8 loosely enough for text detection.
bool LooksLikeText(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      // Control characters mark a file as binary, apart from common whitespace, backspace and
      // escape, which terminal output may hold.
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b && c != '\b') return false;
      ++i;
      continue;
    }
    // The lead byte gives the number of bytes that follow: 0xe2 & 0xf0 is 0xe0, so two more. A
    // stray continuation byte such as 0x80 fits no pattern and gives -1.
    int extra = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    if (extra < 0) return false;
    // In a 512-byte sample, a three-byte character starting at 510 would need byte 512, which was
    // not read, so the sample still counts as text.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return true;  // cut at the sample's end
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// A listing sniffs each file's first bytes; a file unchanged since it was last
// listed keeps its type, so listing a large tree again opens no file.
std::string CachedMimeType(const std::string& path, const struct stat& st) {
  // These types come from lstat alone without opening the file, so caching them would gain
  // nothing.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return MimeType(path);
  struct Entry {
    ino_t ino;
    off_t size;
    struct timespec mtime;
    std::string type;
  };
  static std::mutex mu;
  static std::unordered_map<std::string, Entry> cache;
  // Inode, size and modification time to the nanosecond must all agree; a replaced or rewritten
  // file normally differs in one of them.
  auto same = [&](const Entry& e) {
    return e.ino == st.st_ino && e.size == st.st_size && e.mtime.tv_sec == st.st_mtim.tv_sec &&
           e.mtime.tv_nsec == st.st_mtim.tv_nsec;
  };
  {
    std::lock_guard lock(mu);
    auto it = cache.find(path);
    if (it != cache.end() && same(it->second)) return it->second.type;
  }
  // The file is read without the lock so that a slow disk does not hold up other listings. Two
  // threads may sniff the same file at once; the later one overwrites the entry.
  std::string type = MimeType(path);
  std::lock_guard lock(mu);
  // Paths of deleted files are never removed one by one, so the whole cache is dropped once it
  // grows past this bound.
  if (cache.size() > 200000) cache.clear();
  cache[path] = Entry{st.st_ino, st.st_size, st.st_mtim, type};
  return type;
}

// A console's directory does not move while it exists; resolving it for every request
// cost a dozen system calls.
fs::path CanonicalRoot(const std::string& app_dir, std::error_code& ec) {
  static std::mutex mu;
  static std::unordered_map<std::string, fs::path> known;
  {
    std::lock_guard lock(mu);
    auto it = known.find(app_dir);
    // The directory may have been removed since it was cached, so it is checked again; if it is
    // gone, the full resolution below reports the error through ec.
    if (it != known.end() && fs::is_directory(it->second, ec)) return it->second;
  }
  fs::path root = fs::canonical(app_dir, ec);
  if (ec) return root;
  std::lock_guard lock(mu);
  if (known.size() > 10000) known.clear();
  known[app_dir] = root;
  return root;
}

// Whether `relative` (normalised, below `root`) meets no symbolic link on the way: then
// the joined path is already the real one. Whatever does not exist holds no link.
bool WithoutLinksBelow(const fs::path& root, const fs::path& relative) {
  if (relative == ".") return true;
  std::string at = root.string();
  for (const auto& part : relative) {
    if (part.empty()) return false;  // a trailing slash: the full resolution drops it
    at += '/';
    at += part.string();
    struct stat st{};
    // Once a component does not exist, nothing below it can be a link. Other errors, such as a
    // file used as a directory, return false and leave the decision to the full resolution.
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

Resolved ResolveInApp(const std::string& app_dir, const std::string& path) {
  Resolved r;
  // System calls end a path at the first zero byte, so the path checked here and the file opened
  // could differ.
  if (path.find('\0') != std::string::npos) {
    r.error = "the path holds a zero byte";
    return r;
  }
  std::string rel = path;
  if (!rel.empty() && rel[0] == '/') {
    // "/app/src/../a.txt" becomes "/app/a.txt" and then "a.txt"; "/app/../etc" becomes "/etc" and
    // is refused. "/app" itself gives "." and so an empty relative path.
    fs::path abs = fs::path(rel).lexically_normal();
    fs::path app("/app");
    if (!Within(abs, app)) {
      r.error = "the path " + path + " is outside /app";
      return r;
    }
    rel = abs.lexically_relative(app).string();
    if (rel == ".") rel.clear();
  }
  fs::path normal = fs::path(rel.empty() ? "." : rel).lexically_normal();
  // Normalising moves any ".." that cannot be cancelled to the front, so the first component is
  // enough: "a/../../b" becomes "../b".
  if (!normal.empty() && *normal.begin() == "..") {
    r.error = "the path " + path + " is outside /app";
    return r;
  }
  std::error_code ec;
  fs::path root = CanonicalRoot(app_dir, ec);
  if (ec) {
    r.error = "the console's directory is missing";
    return r;
  }
  // Joining "." would leave a trailing "/." on the root.
  fs::path joined = normal == "." ? root : root / normal;
  // Symbolic links are followed as far as they exist; wherever they lead must stay inside.
  fs::path real = WithoutLinksBelow(root, normal) ? joined : fs::weakly_canonical(joined, ec);
  // The second test catches links: if "out" points to /etc, then "out/hosts" passes the text check
  // but resolves to /etc/hosts.
  if (ec || !Within(real, root)) {
    r.error = "the path " + path + " leads outside /app";
    return r;
  }
  r.host_path = real.string();
  // The path is derived from the resolved file, so a name reached through a link "lib" to "src" is
  // reported below /app/src.
  fs::path inside = real.lexically_relative(root);
  r.app_path = inside == "." ? "/app" : "/app/" + inside.string();
  return r;
}

// Content goes before the name: a known signature wins over the extension, and a .py file with
// binary content is not reported as Python.
std::string MimeType(const std::string& host_path) {
  struct stat st{};
  if (lstat(host_path.c_str(), &st) != 0) return "application/octet-stream";
  if (S_ISDIR(st.st_mode)) return "inode/directory";
  if (S_ISLNK(st.st_mode)) return "inode/symlink";
  if (!S_ISREG(st.st_mode)) return "inode/x-special";
  if (st.st_size == 0) return "inode/x-empty";
  std::string head(512, '\0');
  {
    std::ifstream in(host_path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A short file fills only part of the buffer; the zero bytes left over would make
    // LooksLikeText call it binary.
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  struct Magic {
    std::string prefix;
    const char* type;
  };
  // The literals are split where the next character could be read as another hex digit. The last
  // prefix ends in a zero byte and needs its explicit length, as a plain C string would stop
  // before it.
  static const std::vector<Magic> magics = {
      {"\x89PNG\r\n\x1a\n", "image/png"},   {"\xff\xd8\xff", "image/jpeg"},       {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},              {"%PDF-", "application/pdf"},         {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b", "application/gzip"},     {"\x7f" "ELF", "application/x-executable"},
      {"BZh", "application/x-bzip2"},       {std::string("\xfd" "7zXZ\0", 6), "application/x-xz"}};
  for (const auto& m : magics)
    if (head.compare(0, m.prefix.size(), m.prefix) == 0) return m.type;
  if (!LooksLikeText(head)) return "application/octet-stream";
  static const std::map<std::string, std::string> by_extension = {
      {".html", "text/html"},   {".htm", "text/html"},          {".css", "text/css"},
      {".js", "text/javascript"}, {".json", "application/json"}, {".xml", "text/xml"},
      {".csv", "text/csv"},     {".md", "text/markdown"},       {".py", "text/x-python"},
      {".rb", "text/x-ruby"},   {".sh", "text/x-shellscript"},  {".c", "text/x-c"},
      {".cpp", "text/x-c++"},   {".h", "text/x-c"},             {".go", "text/x-go"},
      {".java", "text/x-java"}, {".php", "text/x-php"}};
  auto it = by_extension.find(Lower(fs::path(host_path).extension().string()));
  if (it != by_extension.end()) return it->second;
  // Reached only for extensions not in the table, so a .py file with a "#!" line stays Python.
  if (head.rfind("#!", 0) == 0) return "text/x-shellscript";
  return "text/plain";
}

nlohmann::json ListDirectory(const std::string& host_dir) {
  nlohmann::json out = nlohmann::json::object();
  std::error_code ec;
  for (fs::directory_iterator it(host_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string path = it->path().string();
    struct stat st{};
    // An entry that vanished since the directory was read is skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string type = CachedMimeType(path, st);
    // Directories get a fixed size, so the listing does not depend on the host's file system.
    out[it->path().filename().string()] = {{"type", type},
                                           {"size", S_ISDIR(st.st_mode) ? 4096 : static_cast<long long>(st.st_size)}};
  }
  return out;
}

nlohmann::json Search(const std::string& app_dir, const std::string& term, std::size_t limit) {
  nlohmann::json out = nlohmann::json::array();
  std::error_code ec;
  fs::path root = fs::canonical(app_dir, ec);
  if (ec) return out;
  std::string needle = Lower(term);
  // The iterator does not follow links to directories by default, which keeps the search inside
  // the root and free of loops. An empty term matches every name.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && out.size() < limit; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (Lower(name).find(needle) == std::string::npos) continue;
    std::string host = it->path().string();
    struct stat st{};
    if (lstat(host.c_str(), &st) != 0) continue;
    out.push_back({{"name", name},
                   {"path", "/app/" + it->path().lexically_relative(root).string()},
                   {"type", CachedMimeType(host, st)},
                   {"size", S_ISDIR(st.st_mode) ? 4096 : static_cast<long long>(st.st_size)}});
  }
  return out;
}

}  // namespace emulator
