/*
 * Drives EventStreamParser through a handler that collects each event's name and data, and records
 * the first failure message. parse feeds the text whole or in fixed-size steps, so each case also
 * shows that splitting the bytes differently changes nothing.
 */
#include "origin/event_stream.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> events;
  std::string failure;
};

// Feeds the text in pieces of `step` bytes (0: all at once).
Parsed parse(std::string_view text, std::size_t step = 0) {
  Parsed parsed;
  EventStreamParser parser;
  auto handle = [&](const StreamEvent& e) -> Result<void> {
    parsed.events.emplace_back(e.name, e.data);
    return {};
  };
  // A step longer than the text makes the loop feed it in a single call; an empty text feeds
  // nothing.
  if (step == 0) step = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += step) {
    auto fed = parser.feed(text.substr(at, step), handle);
    if (!fed) {
      parsed.failure = fed.error();
      break;
    }
  }
  return parsed;
}

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(EventStream, Subset) {
  struct Case {
    std::string name;
    std::string text;
    Events events;
  } cases[] = {
      {"one event", "event: ready\ndata: {}\n\n", {{"ready", "{}"}}},
      {"crlf and spaces", "event:   ping\r\ndata:    {\"a\":1}\r\n\r\n", {{"ping", "{\"a\":1}"}}},
      {"two data lines", "data: {\"a\":\ndata: 1}\n\n", {{"", "{\"a\":\n1}"}}},
      {"comments, id and retry ignored", ": keep-alive\nid: 7\nretry: 5\ndata: x\n\n", {{"", "x"}}},
      {"empty data is not an event", "event: a\ndata:\n\ndata: y\n\n", {{"", "y"}}},
      {"name cleared after event", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"", "2"}}},
      {"unfinished event is not handled", "data: 1\n", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {0, 1, 3}) {
      Parsed p = parse(c.text, step);
      EXPECT_EQ(p.failure, "") << c.name;
      EXPECT_EQ(p.events, c.events) << c.name << " step " << step;
    }
  }
}

TEST(EventStream, Limits) {
  const std::string big(kEventLimitBytes - 1, 'x');  // plus the line feed: exactly the limit
  Parsed fits = parse(big + "\n");
  EXPECT_EQ(fits.failure, "");
  // One more byte makes the line, with its line feed, one byte over the limit.
  EXPECT_EQ(parse(big + "x\n").failure, kEventTooLargeMessage);
  // A line still arriving is refused as soon as it can't fit.
  EXPECT_EQ(parse(big + "xx", 4096).failure, kEventTooLargeMessage);
  // Data lines together may not pass the limit either.
  const std::string half(kEventLimitBytes / 2, 'y');
  // Each line is under the limit on its own, but the second line plus the data already held passes
  // it.
  EXPECT_EQ(parse("data: " + half + "\ndata: " + half + "\n\n").failure, kEventTooLargeMessage);
  EXPECT_EQ(parse("data: \xff\n\n").failure, kEventTextMessage);
  EXPECT_EQ(parse("data: \xc3", 1).failure, "");  // an incomplete character may still finish
}

TEST(EventStream, HandlerFailureEndsTheStream) {
  EventStreamParser parser;
  int handled = 0;
  // Both events arrive in one feed, but the second never reaches the handler because feed returns
  // at the first handler failure.
  auto fed = parser.feed("data: 1\n\ndata: 2\n\n", [&](const StreamEvent&) -> Result<void> {
    ++handled;
    return fail("stop");
  });
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "stop");
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace keplux
