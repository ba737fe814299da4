/*
 * Turns stream bytes into whole events. feed cuts the bytes at each line feed and joins any start
 * of a line held in partial_. take_line then checks the limits and UTF-8, strips the line ending,
 * and either adds the line to event_ or, on a blank line, hands the event out and resets it. Both
 * partial_ and event_ persist between calls, so the bytes may be split anywhere.
 */
#include "origin/event_stream.h"

#include "platform/utf8.h"

namespace keplux {
namespace {

std::string_view without_leading_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

Result<void> EventStreamParser::feed(
    std::string_view bytes, const std::function<Result<void>(const StreamEvent&)>& handle) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      // A line still arriving is kept only while it can still be a legal one.
      if (partial_.size() + bytes.size() > kEventLimitBytes) {
        return fail(std::string(kEventTooLargeMessage));
      }
      partial_.append(bytes);
      return {};
    }
    const std::string_view piece = bytes.substr(0, newline + 1);
    bytes.remove_prefix(newline + 1);
    Result<void> taken;
    // Each piece includes its line feed, and a piece with nothing pending is passed on without
    // being copied.
    if (partial_.empty()) {
      taken = take_line(piece, handle);
    } else {
      partial_.append(piece);
      std::string line = std::move(partial_);
      partial_.clear();
      taken = take_line(line, handle);
    }
    if (!taken) return taken;
  }
  return {};
}

Result<void> EventStreamParser::take_line(
    std::string_view line, const std::function<Result<void>(const StreamEvent&)>& handle) {
  // The second check adds the whole line, field prefix included, to the data already held.
  if (line.size() > kEventLimitBytes || line.size() + event_.data.size() > kEventLimitBytes) {
    return fail(std::string(kEventTooLargeMessage));
  }
  // UTF-8 is checked on whole lines only, so a character split across feeds is judged once its
  // line ends.
  if (!is_valid_utf8(line)) return fail(std::string(kEventTextMessage));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // A blank line hands out an event only if it has data, so a lone event: line is dropped. Name
  // and data are reset even when the handler fails.
  if (line.empty()) {
    Result<void> handled;
    if (!event_.data.empty()) handled = handle(event_);
    event_.name.clear();
    event_.data.clear();
    return handled;
  }
  if (line.starts_with("event:")) {
    event_.name = without_leading_space(line.substr(6));
  } else if (line.starts_with("data:")) {
    if (!event_.data.empty()) event_.data += '\n';
    event_.data += without_leading_space(line.substr(5));
  }
  return {};
}

}  // namespace keplux
