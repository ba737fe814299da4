/*
 * Draws a progress line on a descriptor. format builds the text from bytes done, an optional total
 * and elapsed seconds. start records the label, total and start time, and update redraws at most
 * once per 200 ms by returning to the line start and erasing it. clear erases the line. update
 * draws nothing until start has set a non-empty label, and on a disabled line start, update and
 * clear do nothing.
 */
#include "publish/progress_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace keplux {

namespace {

// Divides by 1024 up to GiB, with one decimal above plain bytes: 1536 gives "1.5 KiB", 512 gives
// "512 B", and 5 TiB stays "5120.0 GiB".
std::string human_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a progress line is never worth failing for
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

bool stderr_is_terminal() { return ::isatty(2) == 1; }

std::string ProgressLine::format(std::string_view label, std::uint64_t done,
                                 std::optional<std::uint64_t> total, double seconds) {
  std::string line(label);
  line += "  " + human_bytes(static_cast<double>(done));
  if (total) {
    line += " / " + human_bytes(static_cast<double>(*total));
    // Integer division truncates, so 2 of 3 bytes shows 66%; a zero total counts as complete.
    int percent = *total == 0 ? 100 : static_cast<int>(done * 100 / *total);
    line += "  " + std::to_string(percent) + "%";
  }
  if (seconds > 0.05) {
    double rate = static_cast<double>(done) / seconds;
    line += "  " + human_bytes(rate) + "/s";
    // The time left appears only while done has not passed the total, because the unsigned
    // subtraction would otherwise wrap; minutes are not split into hours, so 4500 s shows "75:00".
    if (total && rate > 0 && done <= *total) {
      auto left = static_cast<long>((static_cast<double>(*total - done)) / rate + 0.5);
      char eta[32];
      std::snprintf(eta, sizeof eta, "  ETA %ld:%02ld", left / 60, left % 60);
      line += eta;
    }
  }
  return line;
}

void ProgressLine::start(std::string_view label, std::optional<std::uint64_t> total) {
  if (!enabled_) return;
  label_ = label;
  total_ = total;
  started_ = std::chrono::steady_clock::now();
  // Resetting the last draw time lets the first update of a new step draw at once, even if the
  // previous step drew moments ago.
  drawn_ = {};
}

void ProgressLine::update(std::uint64_t done) {
  if (!enabled_ || label_.empty()) return;
  auto now = std::chrono::steady_clock::now();
  if (shown_ && now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  write_text(fd_, "\r\x1b[K" + format(label_, done, total_, seconds));
  shown_ = true;
}

void ProgressLine::clear() {
  if (!enabled_ || !shown_) return;
  write_text(fd_, "\r\x1b[K");
  shown_ = false;
}

}  // namespace keplux
