#include "request_log.h"

#include "multipart.h"
#include "util.h"

namespace emulator {

void RequestLog::Add(const HttpRequest& request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  nlohmann::json entry = {{"method", request.method},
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
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxEntries) entries_.pop_front();
}

nlohmann::json RequestLog::All() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries_) out.push_back(e);
  return out;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace emulator
