// The basic URL parser: one pass over the input with a state machine, written to follow the
// URL standard step by step so that it can be checked against it. It works on UTF-8 bytes;
// every non-ASCII byte is in every percent-encode set, so encoding byte by byte gives the
// same result as encoding code points.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/url_internal.h"

namespace keplux {
namespace {

// The basic URL parser's states; UrlState names only those a setter can start in, and
// from_override maps between the two.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kHostname,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Outside every byte value 0 to 255, so it never matches a real input byte.
constexpr int kEof = -1;

// kNone maps to kSchemeStart, the ordinary start state; has_override_ records whether a setter
// asked for it.
State from_override(UrlState s) {
  switch (s) {
    case UrlState::kSchemeStart: return State::kSchemeStart;
    case UrlState::kAuthority: return State::kAuthority;
    case UrlState::kHost: return State::kHost;
    case UrlState::kHostname: return State::kHostname;
    case UrlState::kPort: return State::kPort;
    case UrlState::kPathStart: return State::kPathStart;
    case UrlState::kQuery: return State::kQuery;
    case UrlState::kFragment: return State::kFragment;
    case UrlState::kNone: break;
  }
  return State::kSchemeStart;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }
// The bytes an ordinary parse trims from both ends of its input.
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Percent-encoded dots count in either case: in "/a/%2E/b" the middle segment is dropped, giving
// the path "a", "b".
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Both "C:" and "c|" count; only the first form is normalized.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The drive letter must end the text or be followed by a path, query or fragment delimiter: "C:/x"
// counts, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Replaces bytes that are not UTF-8 with U+FFFD, as decoding the input text would.
std::string to_scalar_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { out += s[i++]; continue; }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) { len = 3; if (c == 0xe0) lo = 0xa0; if (c == 0xed) hi = 0x9f; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; if (c == 0xf0) lo = 0x90; if (c == 0xf4) hi = 0x8f; }
    std::size_t k = 1;
    if (len) {
      for (; k < len && i + k < s.size(); ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xbf)) break;
      }
    }
    if (len && k == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += (k > 1 ? k : 1);
    }
  }
  return out;
}

// Bytes a path segment keeps as they are, whatever the URL: printable ASCII outside the path
// percent-encode set, and neither a slash nor a backslash (which may end the segment).
bool kept_in_path(unsigned char c) {
  static const std::array<bool, 256> kKept = [] {
    std::array<bool, 256> kept{};
    for (int i = 0; i < 256; ++i) {
      const auto byte = static_cast<unsigned char>(i);
      kept[byte] = byte != '/' && byte != '\\' && !in_encode_set(byte, PercentEncodeSet::kPath);
    }
    return kept;
  }();
  return kKept[c];
}

// Drives the state machine over its own copy of the input. p_ is the current position: a state
// that does --p_ hands the same byte to its next state, one that does ++p_ skips a byte, and run()
// advances by one after every step. buffer_ collects the scheme, userinfo, host, port, path
// segment or query text being read.
class Parser {
 public:
  Parser(std::string input, const Url* base, Url& url, UrlState override)
      : in_(std::move(input)),
        base_(base),
        url_(url),
        has_override_(override != UrlState::kNone),
        override_(from_override(override)),
        state_(has_override_ ? override_ : State::kSchemeStart) {}

  bool run();

 private:
  enum class Step { kContinue, kReturn, kFail };

  // Positions before the start or at and after the end read as kEof.
  int at(std::int64_t i) const {
    return (i >= 0 && i < static_cast<std::int64_t>(in_.size()))
               ? static_cast<unsigned char>(in_[i])
               : kEof;
  }
  std::string_view from(std::int64_t i) const {
    return i < static_cast<std::int64_t>(in_.size()) ? std::string_view(in_).substr(i)
                                                     : std::string_view();
  }
  bool special() const { return url_.is_special(); }
  // True for the characters that end an authority, host, port or path segment.
  bool ends_segment(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  Step step(int c);

  std::string in_;
  const Url* base_;
  Url& url_;
  bool has_override_;
  State override_;
  State state_;
  std::string buffer_;
  // The first ':' of the userinfo starts the password; inside_brackets_ keeps the colons of an
  // IPv6 literal from starting a port.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::int64_t p_ = 0;
};

// Stops with success only after a step ran at the end of input and left p_ there; a state that
// steps back at the end hands kEof to its next state, so several states may see it.
bool Parser::run() {
  while (true) {
    Step s = step(at(p_));
    if (s == Step::kFail) return false;
    if (s == Step::kReturn) return true;
    if (p_ >= static_cast<std::int64_t>(in_.size())) return true;
    ++p_;
  }
}

Parser::Step Parser::step(int c) {
  switch (state_) {
    case State::kSchemeStart:
      if (is_alpha(c)) {
        buffer_ += lower(c);
        state_ = State::kScheme;
      } else if (!has_override_) {
        state_ = State::kNoScheme;
        --p_;
      } else {
        return Step::kFail;
      }
      return Step::kContinue;

    case State::kScheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += lower(c);
      } else if (c == ':') {
        if (has_override_) {
          // Changes the setter refuses: they leave the URL as it is.
          bool buffer_special = is_special_scheme(buffer_);
          if (special() != buffer_special) return Step::kFail;
          if ((url_.has_credentials() || url_.port) && buffer_ == "file") return Step::kFail;
          if (url_.scheme == "file" && url_.host && url_.host->empty()) return Step::kFail;
        }
        url_.scheme = buffer_;
        if (has_override_) {
          if (url_.port && *url_.port == default_port(url_.scheme)) url_.port.reset();
          return Step::kReturn;
        }
        buffer_.clear();
        if (url_.scheme == "file") {
          state_ = State::kFile;
        } else if (special() && base_ && base_->scheme == url_.scheme) {
          state_ = State::kSpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (at(p_ + 1) == '/') {
          state_ = State::kPathOrAuthority;
          ++p_;
        } else {
          // Anything else, as in "mailto:x", is an opaque path.
          url_.opaque_path = "";
          state_ = State::kOpaquePath;
        }
      } else if (!has_override_) {
        buffer_.clear();
        state_ = State::kNoScheme;
        // No ':' ended the scheme, so the whole input is read again from its start as relative;
        // run() turns this -1 into 0.
        p_ = -1;
      } else {
        return Step::kFail;
      }
      return Step::kContinue;

    case State::kNoScheme:
      // A relative input needs a base, and a base with an opaque path accepts only a fragment:
      // "#x" against "mailto:a" gives "mailto:a#x".
      if (!base_ || (base_->opaque_path && c != '#')) return Step::kFail;
      if (base_->opaque_path && c == '#') {
        url_.scheme = base_->scheme;
        url_.path = base_->path;
        url_.opaque_path = base_->opaque_path;
        url_.query = base_->query;
        url_.fragment = "";
        state_ = State::kFragment;
      } else if (base_->scheme != "file") {
        state_ = State::kRelative;
        --p_;
      } else {
        state_ = State::kFile;
        --p_;
      }
      return Step::kContinue;

    case State::kSpecialRelativeOrAuthority:
      if (c == '/' && at(p_ + 1) == '/') {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::kRelative;
        --p_;
      }
      return Step::kContinue;

    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --p_;
      }
      return Step::kContinue;

    case State::kRelative:
      url_.scheme = base_->scheme;
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::kRelativeSlash;
      } else {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          url_.query.reset();
          shorten_path();
          state_ = State::kPath;
          --p_;
        }
      }
      return Step::kContinue;

    // A single slash keeps the base's credentials, host and port; two slashes begin a new
    // authority.
    case State::kRelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::kAuthority;
      } else {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
        state_ = State::kPath;
        --p_;
      }
      return Step::kContinue;

    // Missing slashes are tolerated: "http:h" still reaches the authority state, and the next
    // state skips any number of slashes and backslashes.
    case State::kSpecialAuthoritySlashes:
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(p_ + 1) == '/') {
        ++p_;
      } else {
        --p_;
      }
      return Step::kContinue;

    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --p_;
      }
      return Step::kContinue;

    case State::kAuthority:
      if (c == '@') {
        if (at_sign_seen_) buffer_ = "%40" + buffer_;
        at_sign_seen_ = true;
        for (char b : buffer_) {
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_percent_encoded(password_token_seen_ ? url_.password : url_.username,
                                 static_cast<unsigned char>(b), PercentEncodeSet::kUserinfo);
        }
        buffer_.clear();
      } else if (ends_segment(c)) {
        if (at_sign_seen_ && buffer_.empty()) return Step::kFail;
        // Moves back to just before the buffered text so the host state reads it again with its
        // own rules, which find any port; run() then advances to its first byte.
        p_ -= static_cast<std::int64_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::kHost;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return Step::kContinue;

    case State::kHost:
    case State::kHostname:
      // A setter on a file URL uses the file host rules instead.
      if (has_override_ && url_.scheme == "file") {
        --p_;
        state_ = State::kFileHost;
      } else if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return Step::kFail;
        // set_hostname refuses a port: "h:1" fails as a whole.
        if (has_override_ && override_ == State::kHostname) return Step::kFail;
        auto host = parse_host(buffer_, !special());
        if (!host) return Step::kFail;
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = State::kPort;
      } else if (ends_segment(c)) {
        --p_;
        if (special() && buffer_.empty()) return Step::kFail;
        if (has_override_ && buffer_.empty() && (url_.has_credentials() || url_.port))
          return Step::kFail;
        auto host = parse_host(buffer_, !special());
        if (!host) return Step::kFail;
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = State::kPathStart;
        if (has_override_) return Step::kReturn;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      return Step::kContinue;

    case State::kPort:
      if (is_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (ends_segment(c) || has_override_) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Checked after every digit, so a long run of digits fails before it can overflow:
            // "65536" fails at its fifth digit.
            if (port > 65535) return Step::kFail;
          }
          if (static_cast<int>(port) == default_port(url_.scheme)) {
            url_.port.reset();
          } else {
            url_.port = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
          if (has_override_) return Step::kReturn;
        }
        // Under set_port a value with no leading digit fails; the digits alone decide the port.
        if (has_override_) return Step::kFail;
        state_ = State::kPathStart;
        --p_;
      } else {
        return Step::kFail;
      }
      return Step::kContinue;

    case State::kFile:
      url_.scheme = "file";
      // A file URL always gets a host, empty by default.
      url_.host = "";
      if (c == '/' || c == '\\') {
        state_ = State::kFileSlash;
      } else if (base_ && base_->scheme == "file") {
        url_.host = base_->host;
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          url_.query.reset();
          // Text that starts with a drive letter replaces the base's path instead of resolving
          // against it.
          if (!starts_with_windows_drive_letter(from(p_))) {
            shorten_path();
          } else {
            url_.path.clear();
          }
          state_ = State::kPath;
          --p_;
        }
      } else {
        state_ = State::kPath;
        --p_;
      }
      return Step::kContinue;

    case State::kFileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::kFileHost;
      } else {
        if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          if (!starts_with_windows_drive_letter(from(p_)) && !base_->path.empty() &&
              is_normalized_windows_drive_letter(base_->path[0])) {
            url_.path.push_back(base_->path[0]);
          }
        }
        state_ = State::kPath;
        --p_;
      }
      return Step::kContinue;

    case State::kFileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (!has_override_ && is_windows_drive_letter(buffer_)) {
          state_ = State::kPath;
        } else if (buffer_.empty()) {
          url_.host = "";
          if (has_override_) return Step::kReturn;
          state_ = State::kPathStart;
        } else {
          auto host = parse_host(buffer_, !special());
          if (!host) return Step::kFail;
          if (*host == "localhost") host->clear();
          url_.host = std::move(*host);
          if (has_override_) return Step::kReturn;
          buffer_.clear();
          state_ = State::kPathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return Step::kContinue;

    case State::kPathStart:
      // Special URLs consume one leading slash or backslash here; non-special ones start a query
      // or fragment when no setter is running.
      if (special()) {
        state_ = State::kPath;
        if (c != '/' && c != '\\') --p_;
      } else if (!has_override_ && c == '?') {
        url_.query = "";
        state_ = State::kQuery;
      } else if (!has_override_ && c == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
      } else if (c != kEof) {
        state_ = State::kPath;
        if (c != '/') --p_;
      } else if (has_override_ && !url_.host) {
        url_.path.emplace_back();
      }
      return Step::kContinue;

    case State::kPath:
      if (c == kEof || c == '/' || (special() && c == '\\') ||
          (!has_override_ && (c == '?' || c == '#'))) {
        bool slash = c == '/' || (special() && c == '\\');
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!slash) url_.path.emplace_back();
        } else {
          // The first segment "c|" of a file URL is normalized to "c:".
          if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
            buffer_[1] = ':';
          url_.path.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        }
      } else {
        append_percent_encoded(buffer_, static_cast<unsigned char>(c), PercentEncodeSet::kPath);
        // The rest of the segment, up to the first character that needs a closer look, is kept
        // as it is in one go: a step per character made long paths the bulk of a parse.
        const auto start = static_cast<std::size_t>(p_) + 1;
        std::size_t end = start;
        while (end < in_.size() && kept_in_path(static_cast<unsigned char>(in_[end]))) ++end;
        buffer_.append(in_, start, end - start);
        // Set to one before the first byte not taken, so the ++ in run() lands on the byte that
        // needs a closer look.
        p_ = static_cast<std::int64_t>(end) - 1;
      }
      return Step::kContinue;

    case State::kOpaquePath:
      if (c == '?') {
        url_.query = "";
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
      } else if (c == ' ') {
        // A space right before the query or fragment is kept as "%20" so that the path
        // never ends in a bare space once the query and fragment are taken away.
        int next = at(p_ + 1);
        *url_.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
      } else if (c != kEof) {
        // Only bytes in the C0 control percent-encode set are escaped in an opaque path.
        append_percent_encoded(*url_.opaque_path, static_cast<unsigned char>(c),
                               PercentEncodeSet::kC0Control);
      }
      return Step::kContinue;

    case State::kQuery:
      // The query is buffered and encoded in one go when '#' or the end arrives, with the special
      // query set for special schemes. Under set_search '#' is query text, since only the end of
      // input finishes it.
      if ((!has_override_ && c == '#') || c == kEof) {
        auto set = special() ? PercentEncodeSet::kSpecialQuery : PercentEncodeSet::kQuery;
        if (!url_.query) url_.query = "";
        for (char b : buffer_) append_percent_encoded(*url_.query, static_cast<unsigned char>(b), set);
        buffer_.clear();
        if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return Step::kContinue;

    case State::kFragment:
      if (c != kEof) {
        // Each byte is encoded as it arrives.
        if (!url_.fragment) url_.fragment = "";
        append_percent_encoded(*url_.fragment, static_cast<unsigned char>(c),
                               PercentEncodeSet::kFragment);
      }
      return Step::kContinue;
  }
  // Every state returns above; this is reached only for a value outside the enum.
  return Step::kFail;
}

}  // namespace

// Only an ordinary parse trims leading and trailing C0 controls and spaces; setters keep them.
// Input with any byte outside 0x20 to 0x7f loses every tab, LF and CR wherever it is and has bad
// UTF-8 replaced, so "http" with a newline inside still parses as "http".
bool run_url_parser(std::string_view input, const Url* base, Url& url, UrlState override) {
  std::string_view trimmed = input;
  if (override == UrlState::kNone) {
    while (!trimmed.empty() && is_c0_or_space(static_cast<unsigned char>(trimmed.front())))
      trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_c0_or_space(static_cast<unsigned char>(trimmed.back())))
      trimmed.remove_suffix(1);
  }
  // Most input is printable ASCII, which neither step below changes: it is taken as it is.
  const bool plain = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
  });
  if (plain) {
    Parser parser(std::string(trimmed), base, url, override);
    return parser.run();
  }
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  Parser parser(to_scalar_values(cleaned), base, url, override);
  return parser.run();
}

// Starts from an empty record; on failure whatever the parser filled in is thrown away.
std::optional<Url> parse_url(std::string_view input, const Url* base) {
  Url url;
  if (!run_url_parser(input, base, url, UrlState::kNone)) return std::nullopt;
  return url;
}

}  // namespace keplux
