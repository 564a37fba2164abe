// The debug form of texts in log lines.
#include "utils/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugText, QuotesAndEscapes) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  for (auto [text, shown] : {Case{"", R"("")"}, Case{"plain", R"("plain")"}, Case{R"(a"b\c)", R"("a\"b\\c")"},
                             Case{"t\tr\rn\n", R"("t\tr\rn\n")"}, Case{std::string_view("\x01\x7f", 2), R"("\u{1}\u{7f}")"},
                             Case{"Привет", R"("Привет")"}}) {
    EXPECT_EQ(shared::utils::quoted(text), shown) << text;
  }
  EXPECT_EQ(shared::utils::quoted_list({}), "[]");
  // Elements are quoted one by one, so quotes inside them are escaped here too.
  EXPECT_EQ(shared::utils::quoted_list({"-Xmx2G", "a \"b\""}), R"(["-Xmx2G", "a \"b\""])");
}

}  // namespace
