#pragma once
// The multipart form writer: the bytes around the file's content, so that the
// content can come from memory or be read from its file as it goes out.
#include <string>

#include "net/http.h"

namespace net {

struct FormFrame {
  std::string head;  // from the first boundary to the blank line before the file's content
  std::string tail;  // from the end of the file's content to the closing boundary
};

std::string RandomBoundary();

FormFrame FrameForm(const MultipartForm& form, const std::string& boundary);

// The whole form in memory: head, the form's file_content, tail.
std::string WriteForm(const MultipartForm& form, const std::string& boundary);

}  // namespace net
