/*
 * Unit tests for header name and value syntax, case-insensitive lookup, Content-Length parsing and
 * the BodyCollector size limit. Each test is driven by a table of cases or a short script of
 * calls.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include "http/body_reader.h"

namespace keplux {
namespace {

TEST(HeaderSyntax, NamesAreTokensAndValuesHaveNoLineBreaks) {
  struct Case {
    std::string text;
    bool name_ok;
    bool value_ok;
  };
  // Each text is checked both as a name and as a value. Tabs, spaces, colons and UTF-8 bytes pass
  // as values but not as names, while CR, LF, NUL, DEL and BEL fail both checks.
  const Case cases[] = {
      {"Content-Type", true, true},
      {"x-keplux_1.!#$%&'*+^`|~", true, true},
      {"", false, true},
      {"has space", false, true},
      {"colon:", false, true},
      {"tab\there", false, true},
      {"caf\xc3\xa9", false, true},
      {"line\r\nbreak", false, false},
      {"lf\n", false, false},
      {std::string("nul\0", 4), false, false},
      {"del\x7f", false, false},
      {"bell\x07", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_header_name(c.text), c.name_ok) << c.text;
    EXPECT_EQ(is_valid_header_value(c.text), c.value_ok) << c.text;
  }
}

TEST(HeaderLookup, NamesCompareWithoutCase) {
  const HeaderList headers{{"ETag", "\"1\""}, {"etag", "\"2\""}, {"Content-Length", "12"}};
  ASSERT_NE(find_header(headers, "etag"), nullptr);
  // With two ETag headers, find_header returns the first in list order, so the result is "1"
  // whatever case the query uses.
  EXPECT_EQ(*find_header(headers, "ETAG"), "\"1\"");
  EXPECT_EQ(find_header(headers, "e-tag"), nullptr);
}

TEST(DeclaredContentLength, OnlyOneClearNumberCounts) {
  struct Case {
    HeaderList headers;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{{"Content-Length", "65537"}}, 65537},
      {{{"content-length", "0"}}, 0},
      {{}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "12a"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "99999999999999999999999"}}, std::nullopt},
      {{{"Content-Length", "5"}, {"Content-Length", "5"}}, 5},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(declared_content_length(c.headers), c.expected)
        << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

TEST(BodyCollector, KeepsOneBytePastTheLimitAtMost) {
  BodyCollector body(4);
  EXPECT_TRUE(body.append("ab"));
  EXPECT_TRUE(body.append("cd"));
  EXPECT_FALSE(body.over_limit());
  // The limit is 4 and 4 bytes are already held, so "efgh" would make 8. Only one byte past the
  // limit ("e") is kept, and the append reports failure.
  EXPECT_FALSE(body.append("efgh"));
  EXPECT_TRUE(body.over_limit());
  EXPECT_EQ(body.bytes(), "abcde");
  // Once over the limit, further appends are refused and add nothing, so the stored bytes stay
  // "abcde".
  EXPECT_FALSE(body.append("ijk"));
  EXPECT_EQ(body.bytes(), "abcde");
}

}  // namespace
}  // namespace keplux
