#include "state/version_compare.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace state {

double VersionNumber(std::string_view text) {
  // Only sign, digits and one point: from_chars alone would also take "inf", "nan" and exponents.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool any_digit = false, point = false;
  for (char c : digits) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      any_digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return 0;
    }
  }
  if (!any_digit) return 0;
  // from_chars takes no leading '+'.
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  if (ec != std::errc() || end != parse.data() + parse.size() || !std::isfinite(value)) return 0;
  return value;
}

bool IsNewerVersion(std::string_view latest, std::string_view running) {
  return VersionNumber(latest) > VersionNumber(running);
}

}  // namespace state
