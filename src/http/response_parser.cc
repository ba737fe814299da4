#include "http/response_parser.h"

#include <algorithm>
#include <optional>

#include "http/headers.h"
#include "platform/ascii.h"

namespace keplux {
namespace {

using State = ResponseParser::State;

// A chunk-size line holds a few hex digits and perhaps an extension nobody here reads.
constexpr std::size_t kMaxChunkLineBytes = 4096;
// More than any answer may hold (1 MiB), less than anything that could overflow a count.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 40;
constexpr std::size_t kMaxLengthDigits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.x NNN[ reason]": the status, and whether the answer speaks HTTP/1.1.
std::optional<int> parse_status_line(std::string_view line, bool& http11) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
  if (line[7] != '0' && line[7] != '1') return std::nullopt;
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return std::nullopt;
  if (line.size() > 12 && (line[12] != ' ' || !is_valid_header_value(line.substr(13)))) {
    return std::nullopt;
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status < 100 || status > 599) return std::nullopt;
  http11 = line[7] == '1';
  return status;
}

// True when a comma-separated header value lists `token` (compared without regard to case).
bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_ascii_case(trim_spaces_and_tabs(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// How the body of an answer is delimited, from its head; nothing when the head contradicts
// itself. Two lengths, a length beside chunks, or a coding other than chunked are refused
// rather than guessed at: a wrong guess would read part of one answer as the next.
struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};
std::optional<Framing> framing_of(const HeaderList& headers) {
  const std::string* length = nullptr;
  const std::string* coding = nullptr;
  for (const Header& h : headers) {
    if (equals_ignoring_ascii_case(h.name, "content-length")) {
      if (length != nullptr) return std::nullopt;
      length = &h.value;
    } else if (equals_ignoring_ascii_case(h.name, "transfer-encoding")) {
      if (coding != nullptr) return std::nullopt;
      coding = &h.value;
    }
  }
  Framing framing;
  if (coding != nullptr) {
    if (length != nullptr || !equals_ignoring_ascii_case(*coding, "chunked")) return std::nullopt;
    framing.chunked = true;
  } else if (length != nullptr) {
    if (length->empty() || length->size() > kMaxLengthDigits ||
        !std::all_of(length->begin(), length->end(), is_digit)) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : *length) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    framing.length = n;
  }
  return framing;
}

}  // namespace

State ResponseParser::fail(State why) {
  state_ = why;
  return state_;
}

State ResponseParser::complete() {
  state_ = State::kDone;
  stage_ = Stage::kEnd;
  return state_;
}

State ResponseParser::body_bytes(std::string_view bytes, const ResponseSink& sink) {
  if (!bytes.empty() && sink.on_body && !sink.on_body(bytes)) return fail(State::kStopped);
  return state_;
}

State ResponseParser::take_head_line(std::string_view line, const ResponseSink& sink) {
  if (!status_seen_) {
    auto status = parse_status_line(line, http11_);
    if (!status) return fail(State::kMalformed);
    head_.status = *status;
    head_.headers.clear();
    head_.headers.reserve(16);
    status_seen_ = true;
    return state_;
  }
  if (!line.empty()) {
    // A line that starts with white space continues the one before it (obsolete folding); it
    // is refused, as is any line that isn't "name: value".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon))) {
      return fail(State::kMalformed);
    }
    std::string_view value = trim_spaces_and_tabs(line.substr(colon + 1));
    if (!is_valid_header_value(value)) return fail(State::kMalformed);
    head_.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return state_;
  }
  // The end of a head. An interim answer (100 Continue, 103 Early Hints) is passed over and
  // the final one awaited; a protocol switch was never asked for, and what follows it is not
  // HTTP at all.
  if (head_.status < 200) {
    if (head_.status == 101) return fail(State::kMalformed);
    status_seen_ = false;
    head_lines_ = 0;
    return state_;
  }
  return start_body(sink);
}

State ResponseParser::start_body(const ResponseSink& sink) {
  std::optional<Framing> framing = framing_of(head_.headers);
  if (!framing) return fail(State::kMalformed);
  for (const Header& h : head_.headers) {
    if (equals_ignoring_ascii_case(h.name, "connection") && lists_token(h.value, "close")) {
      connection_close_ = true;
    }
  }
  head_received_ = true;
  if (sink.on_head && !sink.on_head(head_)) return fail(State::kStopped);
  const bool no_body = head_request_ || head_.status == 204 || head_.status == 304;
  if (no_body || (framing->length && *framing->length == 0)) return complete();
  if (framing->chunked) {
    stage_ = Stage::kChunkSize;
  } else if (framing->length) {
    stage_ = Stage::kLengthBody;
    left_ = *framing->length;
  } else {
    stage_ = Stage::kCloseBody;
    close_delimited_ = true;
  }
  return state_;
}

State ResponseParser::take_chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    const int value = hex_digit_value(line[digits]);
    if (value < 0) break;
    size = size * 16 + static_cast<std::uint64_t>(value);
    if (size > kMaxChunkSize) return fail(State::kMalformed);
  }
  if (digits == 0) return fail(State::kMalformed);
  // Extensions (";name=value") are allowed and ignored; nothing else may follow the size.
  std::string_view rest = trim_spaces_and_tabs(line.substr(digits));
  if (!rest.empty() && (rest.front() != ';' || !is_valid_header_value(rest))) {
    return fail(State::kMalformed);
  }
  if (size == 0) {
    stage_ = Stage::kTrailers;
    head_bytes_ = 0;
    head_lines_ = 0;
  } else {
    stage_ = Stage::kChunkData;
    left_ = size;
  }
  return state_;
}

State ResponseParser::feed(std::string_view bytes, const ResponseSink& sink) {
  if (state_ == State::kDone && !bytes.empty()) surplus_ = true;
  while (state_ == State::kMore && !bytes.empty()) {
    if (stage_ == Stage::kLengthBody || stage_ == Stage::kChunkData) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
      if (body_bytes(bytes.substr(0, n), sink) != State::kMore) break;
      bytes.remove_prefix(n);
      left_ -= n;
      if (left_ == 0) {
        if (stage_ == Stage::kLengthBody) {
          complete();
        } else {
          stage_ = Stage::kChunkEnd;
        }
      }
      continue;
    }
    if (stage_ == Stage::kCloseBody) {
      body_bytes(bytes, sink);
      bytes = {};
      continue;
    }
    // The line-by-line stages: head, chunk sizes, the line end after a chunk, trailers.
    const std::size_t newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    const bool in_head = stage_ == Stage::kHead || stage_ == Stage::kTrailers;
    if (in_head) {
      head_bytes_ += take;
      if (head_bytes_ > kMaxResponseHeadBytes) {
        fail(stage_ == Stage::kHead ? State::kHeadTooLarge : State::kMalformed);
        break;
      }
    } else if (line_.size() + take > kMaxChunkLineBytes) {
      fail(State::kMalformed);
      break;
    }
    // A line that arrived whole is read where it lies; only one split across reads is copied.
    std::string_view line;
    if (line_.empty() && newline != std::string_view::npos) {
      line = bytes.substr(0, take);
    } else {
      line_.append(bytes.substr(0, take));
      if (newline != std::string_view::npos) line = line_;
    }
    bytes.remove_prefix(take);
    if (newline == std::string_view::npos) continue;

    // A line ends at a line feed, after an optional carriage return; a carriage return
    // anywhere else is refused by the checks of each kind of line.
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (in_head && !line.empty() && ++head_lines_ > kMaxResponseHeadLines) {
      fail(stage_ == Stage::kHead ? State::kHeadTooLarge : State::kMalformed);
      break;
    }
    switch (stage_) {
      case Stage::kHead:
        take_head_line(line, sink);
        break;
      case Stage::kChunkSize:
        take_chunk_size(line);
        break;
      case Stage::kChunkEnd:
        if (line.empty()) {
          stage_ = Stage::kChunkSize;
        } else {
          fail(State::kMalformed);
        }
        break;
      case Stage::kTrailers:
        // Trailer fields are read past, not kept: nothing downstream would honour them.
        if (line.empty()) complete();
        break;
      default:
        break;
    }
    line_.clear();
  }
  if (state_ == State::kDone && !bytes.empty()) surplus_ = true;
  return state_;
}

State ResponseParser::finish(const ResponseSink&) {
  if (state_ != State::kMore) return state_;
  if (stage_ == Stage::kCloseBody) return complete();
  return fail(State::kMalformed);
}

bool ResponseParser::reusable() const {
  return state_ == State::kDone && !close_delimited_ && http11_ && !connection_close_ &&
         !surplus_;
}

}  // namespace keplux
