#include "gui/symbols.hpp"

#include <gtest/gtest.h>

namespace {

using launcher::gui::symbols;

TEST(Symbols, MapsPictographsToTheirGlyphsAndOtherAstralCharactersToReplacement) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"📂", "\uE000"},
      {"🔄 Refresh", "\uE001 Refresh"},
      {"🌐 Русский", "\uE002 Русский"},
      {"a😀b", "a\uFFFDb"},               // U+1F600 has no glyph
      {"\U0010FFFF", "\uFFFD"},           // the last code point
      {"⚙ Настройки — ok", "⚙ Настройки — ok"},  // below U+FFFF: unchanged
      {"", ""},
      {"plain", "plain"},
      {"\xF0\x9F\x93", "\xF0\x9F\x93"},           // cut short
      {"\xF0\x28\x8C\xBC", "\xF0\x28\x8C\xBC"},   // bad continuation byte
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},   // above U+10FFFF
      {"\xF0\x8F\xBF\xBF", "\xF0\x8F\xBF\xBF"},   // overlong form of U+FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(symbols(c.text), c.expected) << c.text;
}

}  // namespace
