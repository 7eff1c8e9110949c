/*
 * Splits a multipart/form-data body into its parts by walking from one boundary line to the next.
 * Param pulls the boundary out of the content type, and later the name and filename out of each
 * part's headers. Part data is not copied: the views point into body, which must outlive them.
 * Parts found before an error remain in the output vector, so the returned text has to be checked
 * first.
 */
#include "multipart.h"

#include <string_view>

#include "util.h"

namespace emulator {
namespace {

// Value of a `key=value` or `key="value"` parameter in a header value.
std::string Param(std::string_view header, std::string_view key) {
  std::string lower = Lower(header);
  std::size_t pos = 0;
  while ((pos = lower.find(key, pos)) != std::string::npos) {
    // The key must begin a parameter: searching for "name" also hits the end of "filename", where
    // the preceding character is 'e', and that match is skipped.
    bool starts = pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t';
    std::size_t eq = pos + key.size();
    if (!starts || eq >= lower.size() || lower[eq] != '=') {
      pos += key.size();
      continue;
    }
    std::size_t v = eq + 1;
    if (v < header.size() && header[v] == '"') {
      std::string out;
      for (std::size_t i = v + 1; i < header.size() && header[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote doesn't end the value.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        out += header[i];
      }
      return out;
    }
    std::size_t end = header.find(';', v);
    std::string_view raw = header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    return std::string(raw);
  }
  return {};
}

}  // namespace

std::string ParseMultipart(const std::string& content_type, const std::string& body, std::vector<MultipartPart>* parts) {
  std::string boundary = Param(content_type, "boundary");
  if (boundary.empty()) return "the multipart body names no boundary";
  const std::string delimiter = "--" + boundary;
  // Anything before the first boundary is skipped.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string::npos) return "the multipart body holds no boundary";
  pos += delimiter.size();
  for (;;) {
    if (body.compare(pos, 2, "--") == 0) return {};  // closing boundary
    if (body.compare(pos, 2, "\r\n") != 0) return "malformed multipart boundary line";
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return "multipart part without a header end";
    MultipartPart part;
    std::string_view heads(body.data() + pos, head_end - pos);
    while (!heads.empty()) {
      std::size_t eol = heads.find("\r\n");
      std::string_view line = heads.substr(0, eol);
      heads.remove_prefix(eol == std::string_view::npos ? heads.size() : eol + 2);
      std::size_t colon = line.find(':');
      // A line without a colon is ignored rather than failing the whole body.
      if (colon == std::string_view::npos) continue;
      std::string name = Lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (name == "content-disposition") {
        part.name = Param(value, "name");
        part.filename = Param(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    std::size_t data_start = head_end + 4;
    // The line break before a boundary belongs to the boundary, so it's left out of the data.
    std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string::npos) return "multipart part without an end";
    part.data = std::string_view(body).substr(data_start, next - data_start);
    parts->push_back(std::move(part));
    // Lands just after the delimiter, where the loop expects "--" or a line break. With boundary
    // "B" the delimiter is "--B", so pos moves to next + 5.
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace emulator
