#include "store/document_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_text.h"

namespace keplux {
namespace {

// The tree reading the stored documents had before: parse, then decode.
std::expected<Database, DocumentFault> database_by_tree(std::string_view text) {
  auto document = parse_json_text(text);
  if (!document) return std::unexpected(DocumentFault::kNotJson);
  auto database = decode_database(*document);
  if (!database) return std::unexpected(DocumentFault::kShape);
  return *database;
}

std::expected<Labels, DocumentFault> labels_by_tree(std::string_view text) {
  auto document = parse_json_text(text);
  if (!document) return std::unexpected(DocumentFault::kNotJson);
  auto labels = decode_labels(*document);
  if (!labels) return std::unexpected(DocumentFault::kShape);
  return *labels;
}

bool same(const std::expected<Database, DocumentFault>& a,
          const std::expected<Database, DocumentFault>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->version == b->version && a->apps == b->apps;
}

bool same(const std::expected<Labels, DocumentFault>& a,
          const std::expected<Labels, DocumentFault>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->version == b->version && a->apps == b->apps;
}

std::string app(std::string_view id, std::string_view extra = "") {
  return "{\"appId\":\"" + std::string(id) +
         "\",\"baseUrl\":\"https://gw.example/\",\"canonicalUrl\":\"https://gw.example/\","
         "\"control\":\"https://gw.example/api/app11\",\"managementKey\":\"kpx01.k\"" +
         std::string(extra) + "}";
}

std::string store(std::string_view apps, std::string_view version = "1") {
  return "{\"version\":" + std::string(version) + ",\"apps\":{" + std::string(apps) + "}}";
}

constexpr int kOk = 0;
constexpr int kNotJson = 1;
constexpr int kShape = 2;

int verdict(const auto& result) {
  if (result) return kOk;
  return result.error() == DocumentFault::kNotJson ? kNotJson : kShape;
}

TEST(ReadDatabase, GivesTheTreeVerdictOnOddDocuments) {
  struct Case {
    std::string what;
    std::string text;
    int verdict;
  };
  const Case cases[] = {
      {"two apps", store("\"a|1\":" + app("1") + ",\"b|2\":" + app("2")), kOk},
      {"no apps", store(""), kOk},
      {"other version (decided by the caller)", store("", "2"), kOk},
      {"version last", R"({"apps":{},"version":1})", kOk},
      {"byte order mark", "\xEF\xBB\xBF" + store(""), kOk},
      {"unknown members anywhere",
       R"({"x":[{"y":null}],"version":1,"apps":{"a|1":)" + app("1", R"(,"z":[1,{"q":"r"}])") +
           "}}",
       kOk},
      {"escaped member name", store("\"a|1\":" + app("1", R"(,"app\u0049d":"2")")), kOk},
      {"key with escapes", store("\"a\\u007c1\":" + app("1")), kOk},
      {"missing member", store(R"("a|1":{"appId":"1","baseUrl":"b","canonicalUrl":"c","control":"d"})"),
       kShape},
      {"member of the wrong type", store("\"a|1\":" + app("1", R"(,"control":5)")), kShape},
      {"member fixed by a later duplicate",
       store(R"("a|1":{"appId":1,"appId":"1","baseUrl":"b","canonicalUrl":"c","control":"d","managementKey":"k"})"),
       kOk},
      {"record spoilt by a later duplicate", store("\"a|1\":" + app("1", R"(,"appId":null)")),
       kShape},
      {"record not an object", store(R"("a|1":"x")"), kShape},
      {"bad record replaced by a later good one", store("\"a|1\":[],\"a|1\":" + app("1")), kOk},
      {"good record replaced by a later bad one", store("\"a|1\":" + app("1") + ",\"a|1\":7"),
       kShape},
      {"later record wins", store("\"a|1\":" + app("1") + ",\"a|1\":" + app("2")), kOk},
      {"apps replaced by a bad one", R"({"version":1,"apps":{},"apps":[]})", kShape},
      {"bad apps replaced by a good one",
       "{\"version\":1,\"apps\":{\"a|1\":3},\"apps\":{\"b|2\":" + app("2") + "}}", kOk},
      {"version replaced by a bad one", R"({"version":1,"apps":{},"version":"1"})", kShape},
      {"bad version replaced by a good one", R"({"version":"1","apps":{},"version":1})", kOk},
      {"version as text", store("", "\"1\""), kShape},
      {"version with a fraction", store("", "1.0"), kShape},
      {"negative version", store("", "-1"), kShape},
      {"version past 64 bits", store("", "18446744073709551616"), kShape},
      {"no version", R"({"apps":{}})", kShape},
      {"no apps", R"({"version":1})", kShape},
      {"apps an array", R"({"version":1,"apps":[]})", kShape},
      {"array at the top", "[]", kShape},
      {"text at the top", "\"x\"", kShape},
      {"wrong shape and then not JSON", R"({"version":"1","apps":{}} x)", kNotJson},
      {"wrong shape with an unclosed record", R"({"version":1,"apps":{"a|1":[1,2})", kNotJson},
      {"number too large in an ignored member", R"({"version":1,"apps":{},"x":1e999})", kNotJson},
      {"bad UTF-8 in a key", store("\"a\xFF|1\":" + app("1")), kNotJson},
      {"too deep in an ignored member",
       R"({"version":1,"apps":{},"x":)" + std::string(kJsonMaxDepth, '[') +
           std::string(kJsonMaxDepth, ']') + "}",
       kNotJson},
      {"empty", "", kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto by_tree = database_by_tree(c.text);
    auto streamed = read_database(c.text);
    EXPECT_EQ(verdict(by_tree), c.verdict);
    EXPECT_TRUE(same(streamed, by_tree));
  }
  auto later = read_database(store("\"a|1\":" + app("1") + ",\"a|1\":" + app("2")));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->apps.at("a|1").app_id, "2");
}

TEST(ReadLabels, GivesTheTreeVerdictOnOddDocuments) {
  struct Case {
    std::string what;
    std::string text;
    int verdict;
  };
  const Case cases[] = {
      {"names and notes", store(R"("a|1":{"name":"N","notes":null},"b|2":{"notes":"x\ny","name":null})"),
       kOk},
      {"other members ignored", store(R"("a|1":{"name":"N","notes":"n","x":{}})"), kOk},
      {"name missing", store(R"("a|1":{"notes":null})"), kShape},
      {"notes a number", store(R"("a|1":{"name":null,"notes":1})"), kShape},
      {"name spoilt by a later duplicate", store(R"("a|1":{"name":"N","notes":null,"name":false})"),
       kShape},
      {"name cleared by a later null", store(R"("a|1":{"name":"N","notes":null,"name":null})"), kOk},
      {"entry an array", store(R"("a|1":[])"), kShape},
      {"bad entry replaced", store(R"("a|1":1,"a|1":{"name":"N","notes":null})"), kOk},
      {"not JSON", store(R"("a|1":{"name":"N","notes":nul})"), kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto by_tree = labels_by_tree(c.text);
    EXPECT_EQ(verdict(by_tree), c.verdict);
    EXPECT_TRUE(same(read_labels(c.text), by_tree));
  }
}

// Every single-byte deletion, insertion and replacement of a few documents with a structural
// token or an awkward byte: the streamed reading gives the tree's verdict and value each time.
TEST(ReadDocuments, AgreeWithTheTreeOnEveryOneByteEdit) {
  const std::string apps_text =
      "\xEF\xBB\xBF{\"version\": 1, \"x\": [1.5e3, -0, true, null, \"\\u00e9\"],\n \"apps\": {"
      "\"a|1\": " + app("1", ",\"n\":{\"m\":[]}") + ", \"b\\\"|2\": " + app("2") + "}}";
  const std::string labels_text = store(
      R"("a|1":{"name":"\ud83d\ude00 N","notes":null},"b|2":{"name":null,"notes":"x\ty"})");
  const std::vector<std::string> pieces = {"\"", "{", "}", "[", "]", ",", ":", "\\", "0", "-",
                                           "e", ".", " ", "\\u", "null", "\xC3", "\x01", "9"};
  auto check = [&](const std::string& text) {
    EXPECT_TRUE(same(read_database(text), database_by_tree(text))) << text;
    EXPECT_TRUE(same(read_labels(text), labels_by_tree(text))) << text;
  };
  for (const std::string& original : {apps_text, labels_text}) {
    check(original);
    for (std::size_t i = 0; i <= original.size(); ++i) {
      if (i < original.size()) check(original.substr(0, i) + original.substr(i + 1));
      for (const std::string& piece : pieces) {
        check(original.substr(0, i) + piece + original.substr(i));
        if (i < original.size()) check(original.substr(0, i) + piece + original.substr(i + 1));
      }
    }
  }
}

}  // namespace
}  // namespace keplux
