/*
 * Formats transfer figures and redraws them in place on standard error. A transfer calls the
 * function from callback(), which leads to update(); that stores the figures and draws at a
 * limited rate. The owner calls Finish() after the transfer, to replace the last frame and end the
 * line.
 */
#include "commands/progress.h"

#include <cstdio>

namespace commands {
namespace {

std::string size(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  // Plain bytes have no fraction, larger units have one digit: 1536 is divided once and reads "1.5
  // KiB".
  std::snprintf(buf, sizeof buf, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
  return buf;
}

}  // namespace

std::string ProgressText(std::uint64_t done, std::uint64_t total, double seconds) {
  std::string text = size(static_cast<double>(done));
  if (total) text += " of " + size(static_cast<double>(total));
  if (seconds > 0) text += ", " + size(static_cast<double>(done) / seconds) + "/s";
  return text;
}

ProgressLine::ProgressLine(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

std::function<void(std::uint64_t, std::uint64_t)> ProgressLine::callback() {
  if (!enabled_) return {};
  // The function holds a bare pointer to this object, which must outlive the transfer.
  return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
  // Stored before the rate check, because Finish() needs figures that were never drawn.
  done_ = done;
  total_ = total;
  const auto now = std::chrono::steady_clock::now();
  // Short transfers show nothing; long ones refresh a few times a second.
  if (now - start_ < std::chrono::milliseconds(500) || (shown_ && now - last_ < std::chrono::milliseconds(200))) return;
  last_ = now;
  shown_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Going back to the first column and clearing the line keeps a shorter text from leaving the old
  // one's tail.
  std::fprintf(stderr, "\r\x1b[K%s", ProgressText(done, total, seconds).c_str());
  std::fflush(stderr);
}

void ProgressLine::Finish() {
  if (!shown_) return;
  // The last frame holds the final figures, not those of the last refresh.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::fprintf(stderr, "\r\x1b[K%s\n", ProgressText(done_, total_, seconds).c_str());
  std::fflush(stderr);
}

}  // namespace commands
