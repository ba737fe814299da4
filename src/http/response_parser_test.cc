/*
 * Tests drive ResponseParser through `parse`, which feeds a byte string in fixed-size pieces and
 * records what the sink received, along with the parser's final state, head flag and reusability.
 * Table-driven cases cover body framing and keep-alive, refused heads and broken chunked bodies,
 * the head and trailer bounds, and a sink that stops the parser. Most cases run once whole and
 * again in smaller pieces, so a result that changed with where reads split would fail. The bound
 * cases build their inputs from kMaxResponseHeadBytes so that they land exactly on the limit or
 * one byte past it.
 */
#include "http/response_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace keplux {
namespace {

using State = ResponseParser::State;

// What one run leaves behind; `status` stays 0 and `headers` stays empty unless on_head was
// called.
struct Parsed {
  State state = State::kMore;
  int status = 0;
  HeaderList headers;
  std::string body;
  bool head_received = false;
  bool reusable = false;
  bool operator==(const Parsed&) const = default;
};

// Feeds `bytes` in pieces of `piece` bytes, then (when `closed`) tells of the connection's end.
Parsed parse(std::string_view bytes, std::size_t piece, bool head_request, bool closed) {
  ResponseParser parser(head_request);
  Parsed out;
  ResponseSink sink;
  // Only the final head reaches on_head, since interim 1xx heads are passed over, so the recorded
  // status is that of the last answer; returning true lets parsing go on.
  sink.on_head = [&](const ResponseHead& head) {
    out.status = head.status;
    out.headers = head.headers;
    return true;
  };
  // Appending joins body bytes that arrive in several calls, so a body fed in 1-byte pieces
  // compares equal to the same body fed whole.
  sink.on_body = [&](std::string_view b) {
    out.body.append(b);
    return true;
  };
  // The return of feed is ignored and the state is read once at the end; after the state leaves
  // kMore, the remaining pieces are read past without effect.
  while (!bytes.empty()) {
    parser.feed(bytes.substr(0, piece), sink);
    // The min keeps the last, shorter piece in range: 10 bytes in pieces of 7 remove 7 bytes, then
    // 3.
    bytes.remove_prefix(std::min(piece, bytes.size()));
  }
  // finish is called only for cases whose connection ends; it ends a body that runs to the close
  // and turns any other unfinished answer into kMalformed.
  if (closed) parser.finish(sink);
  out.state = parser.state();
  out.head_received = parser.head_received();
  out.reusable = parser.reusable();
  return out;
}

// Repeats `line` count times; for example, lines(2, "T: v\r\n") gives 12 bytes.
std::string lines(std::size_t count, std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += line;
  return out;
}

TEST(ResponseParser, FramingAndKeepAlive) {
  // head_request and closed default to false, so most rows give only the first six fields.
  struct Case {
    std::string name;
    std::string bytes;
    State state;
    int status;
    std::string body;
    bool reusable;
    bool head_request = false;
    bool closed = false;  // the connection ends after the bytes
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", State::kDone, 200, "hello",
       true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", State::kDone, 200, "hi", true},
      {"no reason phrase", "HTTP/1.1 201\r\nContent-Length: 0\r\n\r\n", State::kDone, 201, "", true},
      {"chunks with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;a=1\r\nhello\r\n"
       "1 ; b\r\n!\r\n0\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n",
       State::kDone, 200, "hello!", true},
      {"chunk size in upper-case hex with leading zeros",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000A\r\n0123456789\r\n0\r\n\r\n",
       State::kDone, 200, "0123456789", true},
      {"body to the close", "HTTP/1.1 200 OK\r\n\r\nabc", State::kDone, 200, "abc", false, false,
       true},
      {"body to the close, still open", "HTTP/1.1 200 OK\r\n\r\nabc", State::kMore, 200, "abc",
       false},
      {"HEAD ignores the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", State::kDone, 200,
       "", true, true},
      {"HEAD ignores chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", State::kDone,
       200, "", true, true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", State::kDone, 204, "", true},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", State::kDone,
       304, "", true},
      {"interim answers are passed over",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       State::kDone, 302, "", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx",
       State::kDone, 200, "x", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", State::kDone, 200, "x", false},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxy", State::kDone, 200,
       "x", false},
      {"a length split by the close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345",
       State::kMalformed, 200, "12345", false, false, true},
      {"chunks split by the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", State::kMalformed, 200, "hel",
       false, false, true},
      {"a head split by the close", "HTTP/1.1 200 OK\r\nContent-Le", State::kMalformed, 0, "", false,
       false, true},
  };
  for (const Case& c : cases) {
    // Whole, 1-byte and 7-byte pieces: single bytes split every line and force the copied-line
    // path, while 7 bytes cut lines at uneven points, sometimes between the carriage return and
    // the line feed.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      Parsed got = parse(c.bytes, piece, c.head_request, c.closed);
      EXPECT_EQ(got.state, c.state) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.status, c.status) << c.name;
      EXPECT_EQ(got.body, c.body) << c.name;
      EXPECT_EQ(got.reusable, c.reusable) << c.name;
    }
  }
  // Interim heads leave nothing behind in the final one; header values are trimmed.
  Parsed hinted = parse("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nX-A: \t one \r\nContent-Length: 0\r\n\r\n",
                        1000, false, false);
  // The 103 head's Link header is absent because the headers are cleared at each status line; "\t
  // one " is trimmed to "one", and the order of arrival is kept.
  EXPECT_EQ(hinted.headers, (HeaderList{{"X-A", "one"}, {"Content-Length", "0"}}));
}

TEST(ResponseParser, RefusesHostileHeads) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // head_received defaults to false: a refusal inside the head never reaches on_head, so the
  // status must also stay 0.
  struct Case {
    std::string name;
    std::string bytes;
    State state;
    bool head_received = false;
  } cases[] = {
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", State::kMalformed},
      {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", State::kMalformed},
      {"status below 100", "HTTP/1.1 099 X\r\n\r\n", State::kMalformed},
      {"status above 599", "HTTP/1.1 600 X\r\n\r\n", State::kMalformed},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", State::kMalformed},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", State::kMalformed},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", State::kMalformed},
      {"not HTTP", "ICY 200 OK\r\n\r\n", State::kMalformed},
      {"empty line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", State::kMalformed},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", State::kMalformed},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nrest",
       State::kMalformed},
      {"folded line", ok + "X-A: 1\r\n  more\r\n\r\n", State::kMalformed},
      {"space before the colon", ok + "Content-Length : 0\r\n\r\n", State::kMalformed},
      {"no colon", ok + "X-A\r\n\r\n", State::kMalformed},
      {"empty name", ok + ": v\r\n\r\n", State::kMalformed},
      {"carriage return inside a value", ok + "X-A: a\rb\r\n\r\n", State::kMalformed},
      {"NUL in a value", ok + std::string("X-A: a\0b\r\n\r\n", 12), State::kMalformed},
      {"two equal lengths", ok + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       State::kMalformed},
      {"two different lengths", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       State::kMalformed},
      {"a list of lengths", ok + "Content-Length: 1, 1\r\n\r\nx", State::kMalformed},
      {"signed length", ok + "Content-Length: +1\r\n\r\nx", State::kMalformed},
      {"empty length", ok + "Content-Length:\r\n\r\n", State::kMalformed},
      {"19-digit length", ok + "Content-Length: 1000000000000000000\r\n\r\n", State::kMalformed},
      {"another coding", ok + "Transfer-Encoding: gzip\r\n\r\n", State::kMalformed},
      {"chunked after another coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       State::kMalformed},
      {"two codings", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kMalformed},
      {"length beside chunks", ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kMalformed},
      // Past the head the answer is known to have started: these are broken bodies.
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::kMalformed,
       true},
      {"chunk size with junk", ok + "Transfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n",
       State::kMalformed, true},
      {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n",
       State::kMalformed, true},
      {"huge chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
       State::kMalformed, true},
      {"endless chunk size line",
       ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'a'), State::kMalformed,
       true},
  };
  for (const Case& c : cases) {
    // The 1-byte run checks that each refusal also holds when every line is split across reads.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
      Parsed got = parse(c.bytes, piece, false, false);
      EXPECT_EQ(got.state, c.state) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.head_received, c.head_received) << c.name;
      if (!c.head_received) {
        EXPECT_EQ(got.status, 0) << c.name;
      }
    }
  }
}

TEST(ResponseParser, HeadBoundsAtAndPastTheLine) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string end = "Content-Length: 0\r\n\r\n";
  // 100 lines: the status line, 98 others and the length.
  const std::string hundred = status + lines(98, "X-A: v\r\n") + end;
  // Exactly 65536 bytes, the blank line included.
  std::string filler = "X-B: ";
  // These are the head's bytes apart from the filler's run of 'v': 17 for the status line, 21 for
  // the length and the blank line, 5 for "X-B: " and 2 for the filler's line end, 45 in all, which
  // leaves 65491 'v' bytes.
  const std::size_t fixed = status.size() + end.size() + filler.size() + 2;
  filler += std::string(kMaxResponseHeadBytes - fixed, 'v') + "\r\n";
  const std::string full = status + filler + end;
  ASSERT_EQ(full.size(), kMaxResponseHeadBytes);
  // This loop appends 27-byte "100 Continue" heads until adding `hundred` would exceed the bound,
  // so interim + hundred is over 64 KiB although each head alone is within it; this shows that the
  // byte count spans interim heads.
  std::string interim;
  while (interim.size() + hundred.size() <= kMaxResponseHeadBytes) {
    interim += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  struct Case {
    std::string name;
    std::string bytes;
    State state;
  } cases[] = {
      {"100 lines", hundred, State::kDone},
      {"101 lines", status + lines(99, "X-A: v\r\n") + end, State::kHeadTooLarge},
      {"64 KiB", full, State::kDone},
      {"64 KiB and a byte", status + "X" + filler + end, State::kHeadTooLarge},
      {"interim heads count", interim + hundred, State::kHeadTooLarge},
      {"endless line", status + "X-A: " + std::string(70000, 'v'), State::kHeadTooLarge},
      {"trailers within the bounds",
       status + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + lines(100, "T: v\r\n") + "\r\n",
       State::kDone},
      {"too many trailers",
       status + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + lines(101, "T: v\r\n") + "\r\n",
       State::kMalformed},
      {"endless trailer",
       status + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(70000, 'v'),
       State::kMalformed},
  };
  for (const Case& c : cases) {
    // Pieces of 1000 bytes put the bound check across many calls, so the running byte count is
    // tested as well as a single large line.
    EXPECT_EQ(parse(c.bytes, c.bytes.size(), false, false).state, c.state) << c.name;
    EXPECT_EQ(parse(c.bytes, 1000, false, false).state, c.state) << c.name;
  }
}

TEST(ResponseParser, TheSinkCanStopIt) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef";
  // With at_head, on_head returns false and no body is read; otherwise the whole answer arrives in
  // one feed, so on_body sees all six bytes at once before it refuses them.
  for (bool at_head : {true, false}) {
    ResponseParser parser(false);
    std::string body;
    ResponseSink sink;
    sink.on_head = [&](const ResponseHead&) { return !at_head; };
    sink.on_body = [&](std::string_view b) {
      body.append(b);
      return false;
    };
    EXPECT_EQ(parser.feed(answer, sink), State::kStopped);
    // head_received is set before on_head is called, so it stays true even when on_head stops the
    // parser.
    EXPECT_TRUE(parser.head_received());
    // A stopped parser is in kStopped, not kDone, so reusable is false in both runs.
    EXPECT_FALSE(parser.reusable());
    EXPECT_EQ(body, at_head ? "" : "abcdef");
  }
}

}  // namespace
}  // namespace keplux
