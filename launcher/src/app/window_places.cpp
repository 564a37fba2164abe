#include "app/window_places.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cfloat>
#include <initializer_list>
#include <vector>

namespace launcher::app {

namespace {

// The spots of the main window (670 x 450) where a window may open: this far
// from the sides and the top, above the instance row, which starts at 130;
// just below it (it ends at 150); below the account row (it ends near 210);
// with the bottom edge just above the bottom bar.
enum class Spot { TopLeft, TopRight, BelowRowLeft, BelowRowRight, BelowAccountsLeft, BelowAccountsRight, AboveBarLeft, AboveBarRight };

constexpr float kMargin = 8.0f;
constexpr float kGap = 4.0f;
constexpr float kBelowRow = 154.0f;
constexpr float kBelowAccounts = 216.0f;

struct Row {
  Overlay window;
  const char* id;
  std::vector<Spot> spots;  // in the order they are tried
};

// Instance-row windows open below the instance row (the new-instance window,
// when that is taken, above the bottom bar), account windows above
// the instance row or (the sign-in window, too tall for that) below the
// account row, the bottom bar's windows away from the bar; the Java download
// window keeps the launch panel clear.
const std::array<Row, 10> kTable{{
    {Overlay::Settings, "###settings_window", {Spot::AboveBarLeft, Spot::AboveBarRight, Spot::TopLeft, Spot::TopRight}},
    {Overlay::InstanceSettings, "###instance_settings_window",
     {Spot::BelowRowRight, Spot::BelowRowLeft, Spot::AboveBarRight, Spot::AboveBarLeft}},
    {Overlay::NewInstance, "###new_instance_window",
     {Spot::BelowRowLeft, Spot::BelowRowRight, Spot::AboveBarLeft, Spot::AboveBarRight}},
    {Overlay::DeleteInstance, "###delete_instance_window",
     {Spot::AboveBarRight, Spot::AboveBarLeft, Spot::BelowRowRight, Spot::BelowRowLeft}},
    {Overlay::SyncOptions, "###sync_window", {Spot::TopLeft, Spot::TopRight, Spot::AboveBarLeft, Spot::AboveBarRight}},
    {Overlay::SyncProgress, "###sync_progress", {Spot::TopLeft, Spot::TopRight, Spot::AboveBarLeft, Spot::AboveBarRight}},
    {Overlay::JavaDownload, "###java_download", {Spot::TopRight, Spot::TopLeft, Spot::AboveBarRight, Spot::AboveBarLeft}},
    {Overlay::AddAccount, "###add_account", {Spot::TopRight, Spot::TopLeft, Spot::AboveBarLeft, Spot::AboveBarRight}},
    {Overlay::SignIn, "###auth_window", {Spot::BelowAccountsLeft, Spot::BelowAccountsRight}},
    {Overlay::Nickname, "###offline_nickname", {Spot::TopLeft, Spot::TopRight, Spot::AboveBarLeft, Spot::AboveBarRight}},
}};

const Row& row_of(Overlay window) { return kTable[static_cast<std::size_t>(window)]; }

struct Anchor {
  ImVec2 pos, pivot;
};

Anchor anchor_of(Spot spot) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float left = viewport->WorkPos.x + kMargin;
  const float right = viewport->WorkPos.x + viewport->WorkSize.x - kMargin;
  const float top = viewport->WorkPos.y + kMargin;
  const float row = viewport->WorkPos.y + kBelowRow;
  const float accounts = viewport->WorkPos.y + kBelowAccounts;
  // The bottom bar: a frame, its margins and its gaps (launcher_app.cpp).
  const float bar = viewport->WorkPos.y + viewport->WorkSize.y - (ImGui::GetFrameHeight() + 14.0f) - kGap;
  switch (spot) {
    case Spot::TopLeft: return {{left, top}, {0, 0}};
    case Spot::TopRight: return {{right, top}, {1, 0}};
    case Spot::BelowRowLeft: return {{left, row}, {0, 0}};
    case Spot::BelowRowRight: return {{right, row}, {1, 0}};
    case Spot::BelowAccountsLeft: return {{left, accounts}, {0, 0}};
    case Spot::BelowAccountsRight: return {{right, accounts}, {1, 0}};
    case Spot::AboveBarLeft: return {{left, bar}, {0, 1}};
    case Spot::AboveBarRight: return {{right, bar}, {1, 1}};
  }
  return {{left, top}, {0, 0}};
}

// The size the window takes in this frame: a window that sizes itself to its
// content takes the size of what the last frame put in it (a reason added
// below its buttons grows it at once).
ImVec2 size_in_this_frame(ImGuiWindow* w) {
  return (w->Flags & ImGuiWindowFlags_AlwaysAutoResize) ? ImGui::CalcWindowNextAutoFitSize(w) : w->SizeFull;
}

// Still appearing: not drawn yet, hidden while it measures itself, or fitting its size.
bool settling(const ImGuiWindow* w) {
  return !w || !w->WasActive || w->Hidden || w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0 ||
         w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0;
}

float overlap(const ImRect& a, const ImRect& b) {
  const float w = ImMin(a.Max.x, b.Max.x) - ImMax(a.Min.x, b.Min.x);
  const float h = ImMin(a.Max.y, b.Max.y) - ImMax(a.Min.y, b.Min.y);
  return w > 0 && h > 0 ? w * h : 0.0f;
}

// The main window's area that the windows over it keep inside.
ImRect main_window_rect() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  return ImRect(viewport->WorkPos,
                ImVec2(viewport->WorkPos.x + viewport->WorkSize.x, viewport->WorkPos.y + viewport->WorkSize.y));
}

// The rectangle of a window of `size` at `anchor`.
ImRect placed_at(const Anchor& anchor, ImVec2 size) {
  const ImVec2 min(anchor.pos.x - anchor.pivot.x * size.x, anchor.pos.y - anchor.pivot.y * size.y);
  return ImRect(min, ImVec2(min.x + size.x, min.y + size.y));
}

// `rect` moved as little as needed to lie inside `area` (its top-left corner
// inside when it is larger).
ImRect within(ImRect rect, const ImRect& area) {
  const ImVec2 size = rect.GetSize();
  ImVec2 min = rect.Min;
  min.x = ImMax(area.Min.x, ImMin(min.x, area.Max.x - size.x));
  min.y = ImMax(area.Min.y, ImMin(min.y, area.Max.y - size.y));
  return ImRect(min, ImVec2(min.x + size.x, min.y + size.y));
}

}  // namespace

const char* window_id(Overlay window) { return row_of(window).id; }

void place_overlay(Overlay window) {
  const Row& row = row_of(window);
  ImGuiWindow* self = ImGui::FindWindowByName(row.id);
  // A window that sizes itself may still grow for a few frames after it has
  // measured itself (fields, wrapped texts): its place is chosen again, with
  // its size of the moment, until it has been shown this many frames.
  constexpr int kPlacedFrames = 4;
  static const ImGuiID placed_key = ImHashStr("##placed_frames");
  static const ImGuiID placed_width_key = ImHashStr("##placed_width");
  static const ImGuiID placed_height_key = ImHashStr("##placed_height");
  const ImRect inside = main_window_rect();
  if (self) {
    ImGuiStorage& storage = self->StateStorage;
    int placed = self->WasActive ? storage.GetInt(placed_key, 0) : 0;
    if (!settling(self) && placed >= kPlacedFrames) {
      // Shown: it stays where it is (the user may move it), unless it has
      // grown since it was placed (a reason added below its buttons) and so
      // reaches out of the main window: then it is placed again.
      const ImVec2 now = size_in_this_frame(self);
      const bool grown = now.x > storage.GetFloat(placed_width_key, FLT_MAX) ||
                         now.y > storage.GetFloat(placed_height_key, FLT_MAX);
      if (!grown || inside.Contains(ImRect(self->Pos, ImVec2(self->Pos.x + now.x, self->Pos.y + now.y)))) return;
      placed = 0;
    }
    storage.SetInt(placed_key, settling(self) ? 0 : placed + 1);
  }
  const ImVec2 size = self ? size_in_this_frame(self) : ImVec2(0, 0);
  if (self) {
    self->StateStorage.SetFloat(placed_width_key, size.x);
    self->StateStorage.SetFloat(placed_height_key, size.y);
  }
  // The other windows of the table open now. Of two appearing together, the
  // one later in the table gives way.
  std::vector<ImRect> others;
  for (const Row& other : kTable) {
    if (other.window == window) continue;
    const ImGuiWindow* w = ImGui::FindWindowByName(other.id);
    if (!w || !(w->Active || w->WasActive)) continue;
    if (settling(w) && other.window > window) continue;
    others.push_back(w->Rect());
  }
  Anchor best = anchor_of(*row.spots.begin());
  float least = FLT_MAX;
  for (Spot spot : row.spots) {
    // A spot where the window would reach out of the main window (a window
    // too tall for it) has it moved inside.
    Anchor a = anchor_of(spot);
    const ImRect at = placed_at(a, size);
    const ImRect rect = within(at, inside);
    const bool moved = rect.Min.x != at.Min.x || rect.Min.y != at.Min.y;
    if (moved) a = {rect.Min, {0, 0}};
    float covered = 0;
    for (const ImRect& o : others) covered += overlap(rect, o);
    if (covered < least) {
      least = covered;
      best = a;
    }
    if (covered == 0) break;
  }
  ImGui::SetNextWindowPos(best.pos, ImGuiCond_Always, best.pivot);
}

}  // namespace launcher::app
