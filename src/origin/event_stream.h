// The part of the server-sent events format the relay stream uses: `event:` and `data:` lines,
// blank lines ending an event, everything else ignored; with the relay's own limits on line and
// event size and a strict UTF-8 rule. Bytes go in as they arrive; whole events come out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace keplux {

// Neither one line nor one event's data may pass 2 MiB.
inline constexpr std::size_t kEventLimitBytes = 2097152;

inline constexpr std::string_view kEventTooLargeMessage = "Origin event exceeded its size limit";
inline constexpr std::string_view kEventTextMessage = "Invalid Origin event text";

struct StreamEvent {
  std::string name;
  std::string data;  // data lines joined with line feeds; never empty when handed out
};

class EventStreamParser {
 public:
  // Takes the next bytes of the stream. Each finished event goes to `handle`; its failure, or a
  // line that breaks the limits or isn't UTF-8, ends the stream with that message.
  Result<void> feed(std::string_view bytes,
                    const std::function<Result<void>(const StreamEvent&)>& handle);

 private:
  Result<void> take_line(std::string_view line,
                         const std::function<Result<void>(const StreamEvent&)>& handle);

  std::string partial_;  // the start of a line whose line feed hasn't arrived yet
  StreamEvent event_;
};

}  // namespace keplux
