#include "secrets/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/credential.h"

namespace keplux {
namespace {

const std::string kKey = "kpx01.abcxyz234567.ABCXYZabcxyz0123456789-_ABCDEFGHIJKLMNOPQRS";
const std::string kOwn = "own-key-not-shaped-9f8e7d";

TEST(RedactionTest, RedactJsonWalk) {
  struct Case {
    std::string label;
    std::string input;
    std::string own_key;
    std::string expected;  // compact
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"secret member with null stays null", R"({"password":null})", kOwn, R"({"password":null})",
       false},
      {"secret member with a number", R"({"password":12345})", kOwn,
       R"({"password":"[redacted]"})", true},
      {"secret-named object replaced whole", R"({"tokens":{"a":1,"b":[2]}})", kOwn,
       R"({"tokens":"[redacted]"})", true},
      {"secret-named array, boolean and empty string", R"({"Secret":[1],"cookie":false,"apiKey":""})",
       kOwn, R"({"Secret":"[redacted]","apiKey":"[redacted]","cookie":"[redacted]"})", true},
      {"name rule applies to keys like max_tokens", R"({"max_tokens":100,"n":1})", kOwn,
       R"({"max_tokens":"[redacted]","n":1})", true},
      {"private-key line in a string", R"({"note":"x -----BEGIN PRIVATE KEY----- y","z":1})",
       kOwn, R"({"note":"[redacted]","z":1})", true},
      {"shaped key deep in arrays and objects",
       R"([[{"a":[1,"pre )" + kKey + R"( post",{"b":"ok"}]}],true])", kOwn,
       R"([[{"a":[1,"[redacted]",{"b":"ok"}]}],true])", true},
      {"own key inside a string", R"({"trace":"id=)" + kOwn + R"(;"})", kOwn,
       R"({"trace":"[redacted]"})", true},
      {"credential in a key is left to the caller", R"({")" + kKey + R"(":1})", kOwn,
       R"({")" + kKey + R"(":1})", false},
      {"top-level string", R"(")" + kKey + R"(")", kOwn, R"("[redacted]")", true},
      {"top-level number", "42", kOwn, "42", false},
      {"nothing to hide", R"({"a":[1,2.5,null,true],"b":"hello","c":{}})", kOwn,
       R"({"a":[1,2.5,null,true],"b":"hello","c":{}})", false},
      {"empty own key hides every string", R"({"a":"hello","n":1,"l":["x"]})", "",
       R"({"a":"[redacted]","l":["[redacted]"],"n":1})", true},
      {"members in byte order", R"({"b":1,"\u00e9":2,"B":3,"_":4,"a":{"z":1,"Z":2}})", kOwn,
       R"({"B":3,"_":4,"a":{"Z":2,"z":1},"b":1,"é":2})", false},
  };
  for (const Case& c : cases) {
    nlohmann::json document = nlohmann::json::parse(c.input);
    EXPECT_EQ(redact_json(document, c.own_key), c.replaced) << c.label;
    EXPECT_EQ(document.dump(), c.expected) << c.label;
  }
}

// A hostile answer may nest far deeper than any stack; the walk must not recurse.
TEST(RedactionTest, DeepNestingIsWalkedWithoutRecursion) {
  nlohmann::json document = kKey;
  for (int i = 0; i < 100000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(document));
    document = std::move(outer);
  }
  EXPECT_EQ(json_depth(document), 100000u);
  EXPECT_TRUE(redact_json(document, kOwn));
  const nlohmann::json* inner = &document;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, "[redacted]");
}

TEST(RedactionTest, JsonDepth) {
  EXPECT_EQ(json_depth(nlohmann::json(1)), 0u);
  EXPECT_EQ(json_depth(nlohmann::json::parse("[]")), 1u);
  EXPECT_EQ(json_depth(nlohmann::json::parse(R"({"a":[1,{"b":[]}],"c":{}})")), 4u);
}

TEST(RedactionTest, HideText) {
  struct Case {
    std::string text;
    std::string own_key;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"my notes", kOwn, "my notes"},
      {"", kOwn, ""},
      {"key: " + kOwn + " (backup)", kOwn, "[hidden: looks like a credential]"},
      {"copied " + kKey, kOwn, "[hidden: looks like a credential]"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", kOwn, "[hidden: looks like a credential]"},
      {"my notes", "", "[hidden: looks like a credential]"},
      {kOwn.substr(1), kOwn, kOwn.substr(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hide_text(c.text, c.own_key), c.shown) << c.text;
  }
}

TEST(RedactionTest, HideDocument) {
  const std::string hidden = R"("[hidden: response includes credentials]")";
  struct Case {
    std::string label;
    nlohmann::json document;
    std::string shown;  // compact
  };
  const std::vector<Case> cases = {
      {"management key member",
       {{"appId", "a1"}, {"managementKey", kKey}, {"local", {{"notes", "x " + kOwn}}}},
       R"({"appId":"a1","local":{"notes":"[redacted]"},"managementKey":"[redacted]"})"},
      {"nothing to hide", {{"appId", "a1"}, {"state", "active"}},
       R"({"appId":"a1","state":"active"})"},
      {"own key in a member name", {{kOwn, 1}}, hidden},
      {"shaped key in a member name", {{"ids", {{kKey, true}}}}, hidden},
      {"string that is not UTF-8 can't be checked", {{"note", "\xff\xfe"}}, hidden},
  };
  for (const Case& c : cases) {
    const nlohmann::json original = c.document;
    EXPECT_EQ(hide_document(c.document, kOwn).dump(), c.shown) << c.label;
    EXPECT_EQ(c.document, original) << c.label << ": the input is left alone";
  }

  auto wrap = [](nlohmann::json inner) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(inner));
    return outer;
  };
  nlohmann::json deep = "x";
  for (std::size_t i = 0; i < kRedactionMaxDepth; ++i) deep = wrap(std::move(deep));
  EXPECT_NE(hide_document(deep, kOwn).dump(), hidden) << "at the limit";
  deep = wrap(std::move(deep));
  EXPECT_EQ(hide_document(deep, kOwn).dump(), hidden) << "past the limit";
}

}  // namespace
}  // namespace keplux
