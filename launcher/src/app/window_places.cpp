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

// Instance-row windows open below the instance row, account windows above
// the instance row or (the sign-in window, too tall for that) below the
// account row, the bottom bar's windows away from the bar; the Java download
// window keeps the launch panel clear.
const std::array<Row, 10> kTable{{
    {Overlay::Settings, "###settings_window", {Spot::AboveBarLeft, Spot::AboveBarRight, Spot::TopLeft, Spot::TopRight}},
    {Overlay::InstanceSettings, "###instance_settings_window",
     {Spot::BelowRowRight, Spot::BelowRowLeft, Spot::AboveBarRight, Spot::AboveBarLeft}},
    {Overlay::NewInstance, "###new_instance_window", {Spot::BelowRowLeft, Spot::BelowRowRight}},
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
  int placed = 0;
  if (self) {
    placed = self->WasActive ? self->StateStorage.GetInt(placed_key, 0) : 0;
    if (!settling(self) && placed >= kPlacedFrames) return;  // shown: it stays where it is
    self->StateStorage.SetInt(placed_key, settling(self) ? 0 : placed + 1);
  }
  const ImVec2 size = self ? self->SizeFull : ImVec2(0, 0);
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
    const Anchor a = anchor_of(spot);
    const ImVec2 min(a.pos.x - a.pivot.x * size.x, a.pos.y - a.pivot.y * size.y);
    const ImRect rect(min, ImVec2(min.x + size.x, min.y + size.y));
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
