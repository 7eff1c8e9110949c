/*
 * Keeps a bounded, in-memory history of requests and renders it as JSON. Add copies what it needs
 * and drops the oldest entries once a limit is passed. The mutex guards the entries together with
 * their running byte total, which must change in step.
 */
#include "request_log.h"

#include <algorithm>

#include "multipart.h"
#include "util.h"

namespace emulator {

void RequestLog::Add(const HttpRequest& request) {
  Entry entry;
  entry.method = request.method;
  entry.connection = request.connection;
  entry.path = request.path;
  entry.query = request.query;
  entry.headers = request.headers;
  entry.body_length = request.body.size();
  // The body may be cut here, while body_length keeps its full size.
  entry.body = request.body.substr(0, kMaxBodyKept);
  std::string type = request.header("Content-Type");
  if (Lower(type).rfind("multipart/form-data", 0) == 0) {
    std::vector<MultipartPart> parts;
    // Parses the full body, not the cut copy, since a cut one could lose its closing boundary.
    // Malformed bodies are logged without parts.
    if (ParseMultipart(type, request.body, &parts).empty())
      for (const auto& p : parts)
        entry.multipart.push_back({std::string(p.name), std::string(p.filename), std::string(p.content_type)});
  }
  // Taken only now, so copying and parsing don't hold up other threads.
  std::lock_guard lock(mu_);
  body_bytes_ += entry.body.size();
  entries_.push_back(std::move(entry));
  // The byte limit never evicts the newest entry, even if that one alone exceeds it.
  while (entries_.size() > kMaxEntries || (body_bytes_ > kMaxBodyBytes && entries_.size() > 1)) {
    body_bytes_ -= entries_.front().body.size();
    entries_.pop_front();
  }
}

nlohmann::json RequestLog::All() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries_) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : e.headers) headers.push_back({name, value});
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& p : e.multipart)
      parts.push_back({{"name", p.name}, {"filename", p.filename}, {"content_type", p.content_type}});
    out.push_back({{"method", e.method},
                   {"connection", e.connection},
                   {"path", e.path},
                   {"query", e.query},
                   {"headers", headers},
                   {"body_length", e.body_length},
                   {"body", e.body},
                   {"multipart", parts}});
  }
  // Bodies need not be UTF-8; keep the answer always serialisable.
  return nlohmann::json::parse(Dump(out));
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  body_bytes_ = 0;
}

}  // namespace emulator
