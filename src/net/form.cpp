#include "net/form.h"

#include <random>

namespace net {
namespace {

// A quoted-string parameter of a part header: backslash-escape as form writers
// do, and never let a line break end the header early.
std::string quoteParam(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string RandomBoundary() {
  static const char hex[] = "0123456789abcdef";
  // Seeded once per thread: the system's source costs a call per number.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 60; ++i) out += hex[rng() % 16];
  return out;
}

FormFrame FrameForm(const MultipartForm& form, const std::string& boundary) {
  FormFrame frame;
  frame.head = "--" + boundary + "\r\n";
  frame.head += "Content-Disposition: form-data; name=\"" + quoteParam(form.file_field) + "\"; filename=\"" +
                quoteParam(form.file_name) + "\"\r\n";
  frame.head += "Content-Type: " + form.content_type + "\r\n\r\n";
  frame.tail = "\r\n--" + boundary + "\r\n";
  frame.tail += "Content-Disposition: form-data; name=\"" + quoteParam(form.field_name) + "\"\r\n\r\n";
  frame.tail += form.field_value;
  frame.tail += "\r\n--" + boundary + "--\r\n";
  return frame;
}

std::string WriteForm(const MultipartForm& form, const std::string& boundary) {
  const FormFrame frame = FrameForm(form, boundary);
  std::string out;
  out.reserve(frame.head.size() + form.file_content.size() + frame.tail.size());
  out += frame.head;
  out += form.file_content;
  out += frame.tail;
  return out;
}

}  // namespace net
