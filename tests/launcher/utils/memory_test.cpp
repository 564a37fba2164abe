#include "utils/memory.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace launcher::utils;

namespace {

constexpr TotalMemory GIB16 = std::uint64_t{16} << 20;  // KiB
constexpr TotalMemory UNKNOWN = std::nullopt;

TEST(FormatXmx, Table) {
  struct Case {
    std::optional<std::string_view> text;
    TotalMemory total;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, GIB16, "4096M"},
      {"", GIB16, "4096M"},
      {"8G", GIB16, "8192M"},
      {"8g", GIB16, "8192M"},
      {"2048m", GIB16, "2048M"},
      {"3000", GIB16, "3000M"},
      {"+512M", GIB16, "512M"},
      {"1.5G", GIB16, "4096M"},
      {"-1", GIB16, "4096M"},
      {"2048MB", GIB16, "4096M"},
      {"GG", GIB16, "4096M"},
      {"+", GIB16, "4096M"},
      {" 512M", GIB16, "4096M"},
      {"64G", GIB16, "16384M"},
      // Never below the 512 MB the game starts with (-Xms512M).
      {"256M", GIB16, "512M"},
      {"0", GIB16, "512M"},
      {"0G", GIB16, "512M"},
      {"511M", GIB16, "512M"},
      {"512M", GIB16, "512M"},
      {std::nullopt, std::uint64_t{256} << 10, "512M"},  // a 256 MiB machine
      {"8gG", GIB16, "8192M"},
      {"99999999999999999999M", GIB16, "4096M"},  // beyond 64 bits
      // A huge G size saturates rather than wrapping to a tiny heap.
      {"18014398509481984G", GIB16, "16384M"},
      {"18014398509481984G", UNKNOWN, "18446744073709551615M"},
      // Unknown memory caps nothing.
      {"64G", UNKNOWN, "65536M"},
      {std::nullopt, std::uint64_t{2} << 20, "2048M"},  // default capped on a 2 GiB machine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_xmx(c.text, c.total), c.want) << (c.text ? std::string(*c.text) : "<none>");
  }
}

TEST(MemorySlider, FormatterParserAndPositions) {
  EXPECT_EQ(memory_slider_span(GIB16), 15872.0);
  EXPECT_EQ(memory_slider_span(UNKNOWN), 65024.0);
  struct Pos {
    double t;
    const char* want;
  };
  for (auto [t, want] : {Pos{0, "512M"}, Pos{0.25, "4608M"}, Pos{0.5, "8704M"}, Pos{1, "16384M"}, Pos{-3, "0M"}}) {
    EXPECT_EQ(memory_slider_formatter(t, GIB16), want) << t;
  }
  EXPECT_EQ(memory_slider_formatter(std::nan(""), GIB16), "0M");
  // A stored 3000M shows as 3072M.
  EXPECT_EQ(memory_slider_formatter(memory_slider_position_of("3000M", GIB16), GIB16), "3072M");
  // Typed values go through format_xmx, then are clamped.
  EXPECT_DOUBLE_EQ(memory_slider_parser("12G", GIB16), (12288.0 - 512.0) / 15872.0);
  EXPECT_DOUBLE_EQ(memory_slider_parser("100M", GIB16), 0.0);
  EXPECT_DOUBLE_EQ(memory_slider_parser("1T", GIB16), 3584.0 / 15872.0);
  EXPECT_DOUBLE_EQ(memory_slider_parser("64G", GIB16), 1.0);
  // Positions of stored texts are not clamped.
  EXPECT_LT(memory_slider_position_of("256M", GIB16), 0.0);
  EXPECT_DOUBLE_EQ(memory_slider_position_of(std::nullopt, GIB16), 3584.0 / 15872.0);
  EXPECT_DOUBLE_EQ(memory_slider_position_of("junk", GIB16), 3584.0 / 15872.0);
}

// With 512 MiB or less the slider has nothing to span: every position
// stands for 512M, and no position is NaN.
TEST(MemorySlider, MachinesOf512MiBOrLessHaveASpanOfZero) {
  for (TotalMemory total : {TotalMemory{std::uint64_t{512} << 10}, TotalMemory{std::uint64_t{300} << 10}}) {
    SCOPED_TRACE(*total);
    EXPECT_EQ(memory_slider_span(total), 0.0);
    for (double t : {0.0, 0.5, 1.0}) EXPECT_EQ(memory_slider_formatter(t, total), "512M") << t;
    for (std::optional<std::string_view> stored : {std::optional<std::string_view>{}, {"4096M"}, {"256M"}, {"junk"}}) {
      const double position = memory_slider_position_of(stored, total);
      EXPECT_FALSE(std::isnan(position)) << stored.value_or("none");
      EXPECT_FALSE(std::isinf(position)) << stored.value_or("none");
    }
    EXPECT_EQ(memory_slider_parser("12G", total), 0.0);
    EXPECT_EQ(memory_slider_parser("junk", total), 0.0);
  }
}

}  // namespace
