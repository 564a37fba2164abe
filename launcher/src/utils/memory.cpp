/*
 * Turns heap-size texts into a number of megabytes and back, and maps that number onto a slider
 * position. Texts go through requested_mb, which reads and caps them, and then through format_xmx,
 * which applies the floor. The slider functions share memory_slider_span, so both directions use
 * the same scale as long as they get the same total.
 */
#include "utils/memory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/system.hpp"

namespace launcher::utils {

namespace {

constexpr std::uint64_t DEFAULT_MB = 4096;
// The game always starts with -Xms512M: no smaller -Xmx lets it start.
constexpr std::uint64_t MIN_MB = 512;

// An optional "+" and decimal digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: v * 10 + d fits exactly when v is at most (max - d) / 10, rounded
    // down.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Removes the whole run of trailing a or b, so "8Gg" becomes "8".
std::string_view strip_trailing(std::string_view s, char a, char b) {
  while (!s.empty() && (s.back() == a || s.back() == b)) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> total_mb(TotalMemory total) {
  if (!total) return std::nullopt;
  // KiB to MiB, rounded down: 16777216 becomes 16384.
  return *total >> 10;
}

}  // namespace

TotalMemory total_memory() {
  // A function-local static is initialised once, even when several threads call first.
  static const TotalMemory value = shared::platform::read_total_memory_kib();
  return value;
}

namespace {

// The megabytes a heap-size text asks for, capped to the total memory, before the floor of 512.
std::uint64_t requested_mb(std::optional<std::string_view> text, TotalMemory total) {
  // Stays at the default whenever the text is absent, empty or unreadable, so "G" or "8.5G" asks
  // for 4096.
  std::uint64_t mb = DEFAULT_MB;
  if (text && !text->empty()) {
    char last = text->back();
    if (last == 'G' || last == 'g') {
      auto rest = strip_trailing(*text, 'G', 'g');
      if (!rest.empty()) {
        if (auto n = parse_u64(rest)) {
          // Saturate instead of shifting bits out: no input wraps to a tiny heap.
          constexpr auto limit = std::numeric_limits<std::uint64_t>::max() >> 10;
          mb = *n > limit ? std::numeric_limits<std::uint64_t>::max() : *n << 10;
        }
      }
    } else if (last == 'M' || last == 'm') {
      auto rest = strip_trailing(*text, 'M', 'm');
      if (!rest.empty()) {
        if (auto n = parse_u64(rest)) mb = *n;
      }
    } else if (auto n = parse_u64(*text)) {
      mb = *n;
    }
  }
  // The default is capped too: with 2048 MB of memory an absent text gives 2048.
  if (auto cap = total_mb(total); cap && mb > *cap) mb = *cap;
  return mb;
}

}  // namespace

std::string format_xmx(std::optional<std::string_view> text, TotalMemory total) {
  // The floor comes after the cap and wins over it, so a machine with 256 MB still gets 512M.
  return std::to_string(std::max(requested_mb(text, total), MIN_MB)) + "M";
}

LaunchHeapSize launch_heap_size(std::optional<std::string_view> text, TotalMemory total) {
  // Compares the value before the floor: "256" gives 512M and raised, while "512" gives the same
  // text without it.
  return {format_xmx(text, total), requested_mb(text, total) < MIN_MB};
}

double memory_slider_span(TotalMemory total) {
  // Nothing to span with 512 MiB or less.
  if (auto mb = total_mb(total)) return *mb > MIN_MB ? static_cast<double>(*mb - MIN_MB) : 0.0;
  // 65536 - 512, the range used when the total is unknown.
  return 65024.0;
}

std::string memory_slider_formatter(double position, TotalMemory total) {
  double mb = position * memory_slider_span(total) + 512.0;
  std::uint64_t n;
  // NaN, negative and too large values are sorted out first, because converting them to an integer
  // is undefined.
  if (std::isnan(mb) || mb <= 0) n = 0;
  else if (mb >= 18446744073709551615.0) n = std::numeric_limits<std::uint64_t>::max();
  else n = static_cast<std::uint64_t>(mb);
  // Adds half a step and clears the low nine bits, rounding to the nearest 512: 700 gives 512 and
  // 768 gives 1024.
  n = (n + 256) & ~std::uint64_t{511};
  return std::to_string(n) + "M";
}

double memory_slider_position_of(std::optional<std::string_view> stored, TotalMemory total) {
  // Only a capital M is stripped, the form format_xmx writes; other suffixes end in the fallback
  // below.
  auto text = strip_trailing(stored.value_or("4096"), 'M', 'M');
  double span = memory_slider_span(total);
  if (span <= 0) return 0.0;  // every position stands for 512M
  if (auto n = parse_u64(text)) return (static_cast<double>(*n) - 512.0) / span;
  // The position of the default: 4096 - 512.
  return 3584.0 / span;
}

double memory_slider_parser(std::string_view text, TotalMemory total) {
  // Normalising first lets typed units work: "8G" with 16384 MB becomes 8192M, then 7680 / 15872,
  // about 0.48.
  auto h = format_xmx(text, total);
  // With an unknown total nothing is capped, so "100G" would land at about 1.57 without the clamp.
  return std::clamp(memory_slider_position_of(h, total), 0.0, 1.0);
}

}  // namespace launcher::utils
