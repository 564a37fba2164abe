/*
 * Formats raw counters as text, turns them into a fill fraction and draws the resulting view; only
 * the drawing needs Dear ImGui.
 */
#include "app/progress_bar.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace launcher::app {

std::string progress_text(std::uint64_t position, std::uint64_t length, const std::optional<ProgressUnit>& unit) {
  if (!unit) return fmt::format("{} / {}", position, length);
  auto divisor = static_cast<float>(unit->divisor);
  return fmt::format("{:.2f} / {:.2f} {}", static_cast<float>(position) / divisor,
                     static_cast<float>(length) / divisor, unit->name);
}

float progress_fraction(std::uint64_t position, std::uint64_t length) {
  float fraction = static_cast<float>(position) / static_cast<float>(length);
  // Tested before the cap because std::min(NaN, 1.0f) returns NaN; 5 of 0 gives infinity, which
  // the cap turns into 1.
  if (std::isnan(fraction)) return 0.0f;  // 0 of 0
  return std::min(fraction, 1.0f);
}

void draw_progress(const ProgressView& view) {
  if (view.label) ImGui::TextUnformatted(view.label->c_str());
  // A width of -FLT_MIN stretches the bar to the right edge; height 0 means the default.
  ImGui::ProgressBar(view.fraction, ImVec2(-FLT_MIN, 0.0f), view.text.c_str());
}

}  // namespace launcher::app

namespace launcher::app {
// Instantiates the class's members here even if nothing calls them.
template class BasicGuiProgressBar<lang::LangMessage>;
}  // namespace launcher::app
