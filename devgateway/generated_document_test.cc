// Generated documents have exactly the size asked for and hold the planted value once.
#include "generated_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace keplux::devgw {
namespace {

std::string whole(const DocumentShape& shape, std::size_t piece) {
  GeneratedDocument document(shape);
  std::string out;
  while (!document.done()) document.read(out, piece);
  return out;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(GeneratedDocument, ExactSizesValidJsonAndOnePlantedValue) {
  for (auto kind : {DocumentKind::kJson, DocumentKind::kText}) {
    for (auto planted : {PlantedCredential::kNone, PlantedCredential::kSecretMember,
                         PlantedCredential::kKeyValue}) {
      const std::uint64_t minimum = minimum_document_bytes({kind, planted, 0});
      for (std::uint64_t extra : {0, 1, 2, 150, 151, 152, 153, 1000, 123457}) {
        const DocumentShape shape{kind, planted, minimum + extra};
        SCOPED_TRACE(::testing::Message() << int(kind) << " " << int(planted) << " " << shape.bytes);
        const std::string text = whole(shape, extra % 2 == 0 ? 7 : 65536);
        ASSERT_EQ(text.size(), shape.bytes);
        if (kind == DocumentKind::kJson) {
          EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
        }
        EXPECT_EQ(count(text, "kpx01."), planted == PlantedCredential::kKeyValue ? 1u : 0u);
        EXPECT_EQ(count(text, "password"), planted == PlantedCredential::kSecretMember ? 1u : 0u);
      }
    }
  }
  EXPECT_EQ(whole({DocumentKind::kJson, PlantedCredential::kNone, kMaxGeneratedBytes}, 1 << 18).size(),
            kMaxGeneratedBytes);
}

}  // namespace
}  // namespace keplux::devgw
