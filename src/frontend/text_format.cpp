/*
 * Turns text and times into forms fit for printing or storing, in three conversions that share no
 * state. QuotedText works byte by byte, while EscapeControls first recognises whole UTF-8
 * sequences so that it can tell an encoded control character from ordinary text. Rfc3339Local
 * relies on the time zone of the process.
 */
#include "frontend/text_format.h"

#include <cstdio>
#include <cstdlib>

namespace frontend {

std::string QuotedText(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters;
  // UTF-8 text goes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Rfc3339Local(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // An offset of -12600 seconds gives "-03:30": 12600 / 3600 = 3 and 12600 / 60 % 60 = 30. The
  // absolute value keeps a second minus sign out of the minutes.
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                std::labs(offset) / 60 % 60);
  return out + text;
}

namespace {

void appendEscape(std::string& out, unsigned value) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[(value >> 4) & 0xf];
  out += digits[value & 0xf];
}

// Length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
size_t sequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  // Bytes 0x80 to 0xc1 cannot start a sequence and give 0. Those above 0xf4 come out as 3 here and
  // are turned down by the next test, which also catches a sequence cut off by the end of the
  // text.
  size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and values past U+10FFFF are not well formed.
  const unsigned second = byte(at + 1);
  if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
      (lead == 0xf4 && second > 0x8f))
    return 0;
  return length;
}

}  // namespace

// Backslashes pass unchanged, so the result is for display and cannot be turned back into the
// original.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
        appendEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    if (const size_t length = sequenceLength(text, i); length > 0) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      // For characters led by 0xc2 the second byte equals the code point: c2 9b is U+009B and
      // becomes \x9b.
      if (c == 0xc2 && second < 0xa0) {
        appendEscape(out, second);  // U+0080..U+009F
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    // A byte outside any well-formed sequence: in 0x80..0x9f a terminal in an 8-bit mode reads a control.
    if (c < 0xa0) {
      appendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    // Moves on by one byte only, so a valid character right after a broken one is still
    // recognised.
    ++i;
  }
  return out;
}

}  // namespace frontend
