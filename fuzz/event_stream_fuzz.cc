// Checks: the event stream yields the same events and the same outcome however the bytes are split, every event is bounded UTF-8 without line ends of its own, and a screened request is on a route, outside the reserved paths and free of dot segments.
//
// The first input byte picks the size of the pieces the second run is fed in; the rest is the
// stream. Each event's data is read as the relay reads it (taken exactly when the JSON library
// takes it) and screened against a fixed route table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "origin/event_stream.h"
#include "origin/relay.h"
#include "origin/relay_event.h"
#include "origin/routes.h"
#include "origin/screening.h"
#include "platform/json_text.h"
#include "platform/utf8.h"

namespace {

struct Outcome {
  std::vector<keplux::StreamEvent> events;
  std::string error;  // empty when the stream was accepted so far
};

Outcome run(std::string_view stream, std::size_t piece) {
  keplux::EventStreamParser parser;
  Outcome outcome;
  auto handle = [&](const keplux::StreamEvent& event) -> keplux::Result<void> {
    outcome.events.push_back(event);
    return {};
  };
  while (!stream.empty()) {
    std::string_view next = stream.substr(0, piece);
    stream.remove_prefix(next.size());
    auto fed = parser.feed(next, handle);
    if (!fed) {
      outcome.error = fed.error();
      break;
    }
  }
  return outcome;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

const std::vector<keplux::Route>& routes() {
  static const std::vector<keplux::Route> table = {
      {"r-000000000001", "/tools", keplux::Folder{"/srv/tools"}},
      {"r-000000000002", "/files/deep", keplux::Folder{"/srv/files"}},
      {"r-000000000003", "/", keplux::Http{"http://127.0.0.1:9/"}},
  };
  return table;
}

void screen(const keplux::StreamEvent& event) {
  auto data = keplux::read_relay_event(event.data);
  // The relay's reader takes exactly the texts the JSON library takes within an event's depth.
  const bool json = !keplux::json_text_refused(event.data, keplux::kMaxRelayEventDepth) &&
                    keplux::parse_json_text(event.data).has_value();
  KX_REQUIRE(data.has_value() == json);
  if (!data) return;
  auto screened = keplux::screen_request(*data, routes());
  if (!screened) {
    // A refusal is posted back as a reply document, which must be JSON.
    KX_REQUIRE(keplux::parse_json_text(keplux::reply_document(screened.error(), "l-1")).has_value());
    return;
  }
  const std::string& path = screened->path;
  KX_REQUIRE(screened->route != nullptr);
  KX_REQUIRE(keplux::route_covers(path, screened->route->prefix));
  KX_REQUIRE(!keplux::is_reserved_path(path));
  KX_REQUIRE(keplux::is_valid_utf8(path) && path.starts_with('/'));
  KX_REQUIRE(path.find_first_of("%\\") == std::string::npos);
  KX_REQUIRE(!has_dot_segment(path) && !has_dot_segment(screened->remainder));
  KX_REQUIRE(!screened->remainder.starts_with('/'));
  // The first route that covers the path answers it.
  for (const auto& route : routes()) {
    if (&route == screened->route) break;
    KX_REQUIRE(!keplux::route_covers(path, route.prefix));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole = run(stream, stream.size() + 1);
  Outcome pieces = run(stream, piece);
  KX_REQUIRE(whole.error == pieces.error);
  KX_REQUIRE(whole.events.size() == pieces.events.size());
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    const auto& event = whole.events[i];
    KX_REQUIRE(event.name == pieces.events[i].name && event.data == pieces.events[i].data);
    KX_REQUIRE(!event.data.empty() && event.data.size() <= keplux::kEventLimitBytes);
    KX_REQUIRE(keplux::is_valid_utf8(event.data) && keplux::is_valid_utf8(event.name));
    // Lines end at line feeds only; their trailing carriage returns are not part of any value.
    KX_REQUIRE(event.name.find('\n') == std::string::npos && !event.name.ends_with('\r'));
    KX_REQUIRE(event.data.find("\r\n") == std::string::npos && !event.data.ends_with('\r'));
    if (event.name == "request") screen(event);
  }
  return 0;
}
