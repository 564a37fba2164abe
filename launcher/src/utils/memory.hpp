// Heap sizes: the canonical "<megabytes>M" text and the memory slider's mapping.
//
// Every function takes the machine's total memory in KiB (none when it cannot
// be read: then nothing is capped and the slider spans 512 to 65536 MB); the
// one-argument forms use the process's value, read once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::utils {

using TotalMemory = std::optional<std::uint64_t>;  // KiB

// The machine's total physical memory in KiB, read once per process.
TotalMemory total_memory();

// Any heap-size text ("8G", "2048m", "3000", absent...) as "<n>M", 4096M when
// it cannot be read, capped to the total memory and never below 512M (the
// game starts with a 512 MB heap).
std::string format_xmx(std::optional<std::string_view> text, TotalMemory total);
inline std::string format_xmx(std::optional<std::string_view> text) { return format_xmx(text, total_memory()); }

// The heap size a launch passes to -Xmx: `format_xmx` of the stored text, and
// whether that had to raise it to 512M.
struct LaunchHeapSize {
  std::string xmx;
  bool raised = false;
};
LaunchHeapSize launch_heap_size(std::optional<std::string_view> text, TotalMemory total);
inline LaunchHeapSize launch_heap_size(std::optional<std::string_view> text) {
  return launch_heap_size(text, total_memory());
}

// Megabytes the slider spans above its 512 MB start (0 with 512 MiB or less).
double memory_slider_span(TotalMemory total);
// Slider position (0: 512 MB, 1: the whole memory) -> heap-size text, rounded to 512 MB.
std::string memory_slider_formatter(double position, TotalMemory total);
// Typed text -> slider position in [0, 1].
double memory_slider_parser(std::string_view text, TotalMemory total);
// The position of a stored heap-size text ("4096" when none), not clamped.
double memory_slider_position_of(std::optional<std::string_view> stored, TotalMemory total);

}  // namespace launcher::utils
