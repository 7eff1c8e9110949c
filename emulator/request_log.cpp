#include "request_log.h"

#include <algorithm>

#include "multipart.h"
#include "util.h"

namespace emulator {

void RequestLog::Add(const HttpRequest& request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  nlohmann::json entry = {{"method", request.method},
                          {"connection", request.connection},
                          {"path", request.path},
                          {"query", request.query},
                          {"headers", headers},
                          {"body_length", request.body.size()},
                          {"body", request.body.substr(0, kMaxBodyKept)},
                          {"multipart", nlohmann::json::array()}};
  std::string type = request.header("Content-Type");
  if (Lower(type).rfind("multipart/form-data", 0) == 0) {
    std::vector<MultipartPart> parts;
    if (ParseMultipart(type, request.body, &parts).empty())
      for (const auto& p : parts)
        entry["multipart"].push_back({{"name", p.name}, {"filename", p.filename}, {"content_type", p.content_type}});
  }
  // Bodies need not be UTF-8; keep the log always serialisable.
  entry = nlohmann::json::parse(Dump(entry));
  std::size_t kept = std::min(request.body.size(), kMaxBodyKept);
  std::lock_guard lock(mu_);
  entries_.emplace_back(std::move(entry), kept);
  body_bytes_ += kept;
  while (entries_.size() > kMaxEntries || (body_bytes_ > kMaxBodyBytes && entries_.size() > 1)) {
    body_bytes_ -= entries_.front().second;
    entries_.pop_front();
  }
}

nlohmann::json RequestLog::All() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  body_bytes_ = 0;
}

}  // namespace emulator
