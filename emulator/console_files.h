#pragma once
// File operations on a console's /app directory that never reach outside it.
#include <string>

#include <nlohmann/json.hpp>

namespace emulator {

struct Resolved {
  std::string host_path;  // where the file lies on disk
  std::string app_path;   // the same file as the console sees it, "/app/..."
  std::string error;      // non-empty: the path escapes /app
};

// `path` is relative to /app, or absolute inside /app. ".." that leaves /app, and
// symbolic links that lead out of it, are refused.
Resolved ResolveInApp(const std::string& app_dir, const std::string& path);

// A content type for a file: "inode/directory" for folders, a text type for text.
std::string MimeType(const std::string& host_path);

// {"name": {"type": ..., "size": ...}, ...} of one directory.
nlohmann::json ListDirectory(const std::string& host_dir);

// Entries below /app whose name contains `term` (letter case ignored), at most `limit`.
nlohmann::json Search(const std::string& app_dir, const std::string& term, std::size_t limit = 1000);

}  // namespace emulator
