/*
 * Converts between the stored check time and a clock value, and decides from it whether the daily
 * check is due. Parsing walks the text from left to right and accepts it only if nothing is left
 * over; the result is in UTC, so zones do not affect the comparison.
 */
#include "state/update_time.h"

#include "frontend/text_format.h"

#include <cstdio>
#include <ctime>

namespace state {
namespace {

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view text, size_t pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Clock::time_point> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index, so a short text is refused without
  // reading past its end.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Catches dates that have the right digits but do not exist, such as 30 February.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit counts 100000000 ns: ".25" adds 200000000 and 50000000. After nine digits
    // the scale is 0, so further ones are accepted without effect.
    long long scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  seconds offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Local time minus its offset is UTC: 10:11:12+01:00 becomes 09:11:12.
  const auto utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
  return time_point_cast<Clock::duration>(utc + fraction);
}

std::string FormatRfc3339Local(Clock::time_point when) { return frontend::Rfc3339Local(Clock::to_time_t(when)); }

bool IsCheckDue(std::string_view last_update, Clock::time_point now) {
  const auto last = ParseRfc3339(last_update);
  if (!last) return true;
  // Exactly 24 hours is not yet due.
  return now - *last > std::chrono::hours(24);
}

}  // namespace state
