#pragma once
// multipart/form-data bodies as sent by HTTP clients for file uploads.
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

struct MultipartPart {
  std::string name;
  std::string filename;      // empty for a plain field
  std::string content_type;  // empty when the part has none
  std::string_view data;  // points into the parsed body
};

// Splits `body` by the boundary named in `content_type`; returns an error text, empty on success.
std::string ParseMultipart(const std::string& content_type, const std::string& body, std::vector<MultipartPart>* parts);

}  // namespace emulator
