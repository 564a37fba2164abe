#include "app/window_places.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cfloat>
#include <initializer_list>
#include <optional>
#include <vector>

namespace launcher::app {

namespace {

// The spots of the main window (670 x 450) where a window may open: this far
// from the sides and the top, above the instance row; just below it; with
// the bottom edge just above the account row (over the instance row); just
// below the account row; with the bottom edge just above the bottom bar.
enum class Spot {
  TopLeft,
  TopRight,
  BelowRowLeft,
  BelowRowRight,
  AboveAccountsLeft,
  AboveAccountsRight,
  BelowAccountsLeft,
  BelowAccountsRight,
  AboveBarLeft,
  AboveBarRight
};

constexpr float kMargin = 8.0f;
constexpr float kGap = 4.0f;
// Until the main window has drawn its rows: where they are in a first frame.
constexpr float kRowTop = 130.0f;
constexpr float kBelowRow = 154.0f;
constexpr float kAccountsTop = 190.0f;
constexpr float kBelowAccounts = 216.0f;

struct Row {
  Overlay window;
  const char* id;
  Controls belongs_to;
  std::vector<Spot> spots;  // in the order they are tried
};

// The instance settings open below the instance row, the new-instance and
// delete windows above the bottom bar (below the instance row when that is
// taken); account windows above the instance row or (a sign-in window too
// tall for that: a long link) over it, above the account row, so that the
// new-instance and delete windows keep the room above the bottom bar beside
// it, whichever of them opens first (the add-account window, grown by the
// fields of another back-end beside one of them, stands there too); the
// bottom bar's windows away from the bar; the Java download window keeps the
// launch panel clear.
const std::array<Row, 10> kTable{{
    {Overlay::Settings, "###settings_window", Controls::BottomBar, {Spot::AboveBarLeft, Spot::AboveBarRight, Spot::TopLeft, Spot::TopRight}},
    {Overlay::InstanceSettings, "###instance_settings_window", Controls::InstanceRow,
     {Spot::BelowRowRight, Spot::BelowRowLeft, Spot::AboveBarRight, Spot::AboveBarLeft}},
    {Overlay::NewInstance, "###new_instance_window", Controls::InstanceRow,
     {Spot::AboveBarLeft, Spot::AboveBarRight, Spot::BelowRowLeft, Spot::BelowRowRight}},
    {Overlay::DeleteInstance, "###delete_instance_window", Controls::InstanceRow,
     {Spot::AboveBarRight, Spot::AboveBarLeft, Spot::BelowRowRight, Spot::BelowRowLeft}},
    {Overlay::SyncOptions, "###sync_window", Controls::BottomBar, {Spot::TopLeft, Spot::TopRight, Spot::AboveBarLeft, Spot::AboveBarRight}},
    {Overlay::SyncProgress, "###sync_progress", Controls::BottomBar, {Spot::TopLeft, Spot::TopRight, Spot::AboveBarLeft, Spot::AboveBarRight}},
    {Overlay::JavaDownload, "###java_download", Controls::LaunchPanel, {Spot::TopRight, Spot::TopLeft, Spot::AboveBarRight, Spot::AboveBarLeft}},
    {Overlay::AddAccount, "###add_account", Controls::AccountRow,
     {Spot::TopRight, Spot::TopLeft, Spot::AboveBarLeft, Spot::AboveBarRight, Spot::AboveAccountsRight,
      Spot::AboveAccountsLeft}},
    {Overlay::SignIn, "###auth_window", Controls::AccountRow,
     {Spot::TopLeft, Spot::TopRight, Spot::AboveAccountsLeft, Spot::AboveAccountsRight, Spot::BelowAccountsLeft,
      Spot::BelowAccountsRight}},
    {Overlay::Nickname, "###offline_nickname", Controls::AccountRow, {Spot::TopLeft, Spot::TopRight, Spot::AboveBarLeft, Spot::AboveBarRight}},
}};

const Row& row_of(Overlay window) { return kTable[static_cast<std::size_t>(window)]; }

// The controls a place keeps clear: the row it stands above or below, the
// bar it stands above.
Controls kept_clear(Spot spot) {
  switch (spot) {
    case Spot::TopLeft:
    case Spot::TopRight:
    case Spot::BelowRowLeft:
    case Spot::BelowRowRight: return Controls::InstanceRow;
    case Spot::AboveAccountsLeft:
    case Spot::AboveAccountsRight:
    case Spot::BelowAccountsLeft:
    case Spot::BelowAccountsRight: return Controls::AccountRow;
    case Spot::AboveBarLeft:
    case Spot::AboveBarRight: break;
  }
  return Controls::BottomBar;
}

// Where the main window drew its controls, kept in the storage of the window
// that holds them (note_controls).
ImGuiID controls_key(Controls controls, int corner) {
  static const ImGuiID base = ImHashStr("##window_places_controls");
  return base + static_cast<ImGuiID>(static_cast<int>(controls) * 4 + corner) + 1;
}

// The main window's area that the windows over it keep inside.
ImRect main_window_rect() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  return ImRect(viewport->WorkPos,
                ImVec2(viewport->WorkPos.x + viewport->WorkSize.x, viewport->WorkPos.y + viewport->WorkSize.y));
}

// Where `controls` are: as the main window last drew them, else the table's figures.
ImRect controls_rect(Controls controls) {
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (!w->Active && !w->WasActive) continue;
    const ImGuiStorage& storage = w->StateStorage;
    const float x0 = storage.GetFloat(controls_key(controls, 0), FLT_MAX);
    if (x0 == FLT_MAX) continue;
    return ImRect(x0, storage.GetFloat(controls_key(controls, 1)), storage.GetFloat(controls_key(controls, 2)),
                  storage.GetFloat(controls_key(controls, 3)));
  }
  const ImRect area = main_window_rect();
  const float bar = area.Max.y - (ImGui::GetFrameHeight() + 14.0f);  // a frame, its margins and gaps
  switch (controls) {
    case Controls::InstanceRow: return ImRect(area.Min.x, area.Min.y + kRowTop, area.Max.x, area.Min.y + kBelowRow - kGap);
    case Controls::AccountRow:
      return ImRect(area.Min.x, area.Min.y + kAccountsTop, area.Max.x, area.Min.y + kBelowAccounts - kGap);
    case Controls::LaunchPanel: return ImRect(area.Min.x, area.Min.y + kBelowAccounts, area.Max.x, bar - kGap);
    case Controls::BottomBar: break;
  }
  return ImRect(area.Min.x, bar, area.Max.x, area.Max.y);
}

struct Anchor {
  ImVec2 pos, pivot;
};

Anchor anchor_of(Spot spot) {
  const ImRect area = main_window_rect();
  const float left = area.Min.x + kMargin;
  const float right = area.Max.x - kMargin;
  const float top = area.Min.y + kMargin;
  const float row = controls_rect(Controls::InstanceRow).Max.y + kGap;
  const ImRect account_row = controls_rect(Controls::AccountRow);
  const float above_accounts = account_row.Min.y - kGap;
  const float accounts = account_row.Max.y + kGap;
  const float bar = controls_rect(Controls::BottomBar).Min.y - kGap;
  switch (spot) {
    case Spot::TopLeft: return {{left, top}, {0, 0}};
    case Spot::TopRight: return {{right, top}, {1, 0}};
    case Spot::BelowRowLeft: return {{left, row}, {0, 0}};
    case Spot::BelowRowRight: return {{right, row}, {1, 0}};
    case Spot::AboveAccountsLeft: return {{left, above_accounts}, {0, 1}};
    case Spot::AboveAccountsRight: return {{right, above_accounts}, {1, 1}};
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

// The frame in which a window last appeared, kept in its storage.
const ImGuiID opened_key = ImHashStr("##opened_frame");

// The other windows of the table open now. Of two appearing together, the
// one later in the table gives way; a window still taking its first place
// gives way to none opened after it (`opened`: the frame it appeared in;
// none: it has been shown and gives way to none).
std::vector<ImRect> other_windows(Overlay window, std::optional<int> opened) {
  std::vector<ImRect> others;
  for (const Row& other : kTable) {
    if (other.window == window) continue;
    const ImGuiWindow* w = ImGui::FindWindowByName(other.id);
    if (!w || !(w->Active || w->WasActive)) continue;
    if (settling(w) && other.window > window) continue;
    if (opened && w->StateStorage.GetInt(opened_key, 0) > *opened) continue;
    others.push_back(w->Rect());
  }
  return others;
}

// What `rect`, standing at a place that keeps `spot`'s controls clear,
// covers: of the controls it must keep clear, and of the other windows.
struct Cover {
  float controls = 0;
  float windows = 0;
  bool operator<(const Cover& o) const { return controls != o.controls ? controls < o.controls : windows < o.windows; }
  bool none() const { return controls == 0 && windows == 0; }
};
Cover cover_of(const ImRect& rect, const Row& row, Spot spot, const std::vector<ImRect>& others) {
  Cover c;
  c.controls = overlap(rect, controls_rect(row.belongs_to)) + overlap(rect, controls_rect(kept_clear(spot)));
  for (const ImRect& o : others) c.windows += overlap(rect, o);
  return c;
}

}  // namespace

const char* window_id(Overlay window) { return row_of(window).id; }

void note_controls(Controls controls, ImVec2 min, ImVec2 max) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  storage->SetFloat(controls_key(controls, 0), min.x);
  storage->SetFloat(controls_key(controls, 1), min.y);
  storage->SetFloat(controls_key(controls, 2), max.x);
  storage->SetFloat(controls_key(controls, 3), max.y);
}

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
  static const ImGuiID placed_spot_key = ImHashStr("##placed_spot");
  const ImRect inside = main_window_rect();
  std::optional<int> opened;
  if (self) {
    ImGuiStorage& storage = self->StateStorage;
    if (!self->WasActive || storage.GetInt(opened_key, -1) < 0) storage.SetInt(opened_key, ImGui::GetFrameCount());
    // Folded to its title bar (by the player): it stays where it is, and
    // once unfolded it counts as grown from nothing, so that it is placed
    // again if it then covers another window or what its place keeps clear.
    if (self->WasActive && self->Collapsed != self->WantCollapseToggle) {
      storage.SetInt(placed_key, kPlacedFrames);
      storage.SetFloat(placed_width_key, 0);
      storage.SetFloat(placed_height_key, 0);
      return;
    }
    int placed = self->WasActive ? storage.GetInt(placed_key, 0) : 0;
    if (!settling(self) && placed >= kPlacedFrames) {
      // Shown: it stays where it is (the user may move it), unless it has
      // grown since it was placed (a reason added below its buttons, the
      // fields of another back-end) and so reaches out of the main window,
      // or over another of these windows or the controls its place keeps
      // clear: then it is placed again.
      const ImVec2 now = size_in_this_frame(self);
      const bool grown = now.x > storage.GetFloat(placed_width_key, FLT_MAX) ||
                         now.y > storage.GetFloat(placed_height_key, FLT_MAX);
      if (!grown) return;
      const ImRect rect(self->Pos, ImVec2(self->Pos.x + now.x, self->Pos.y + now.y));
      const auto spot = static_cast<Spot>(storage.GetInt(placed_spot_key, static_cast<int>(row.spots.front())));
      if (inside.Contains(rect) && cover_of(rect, row, spot, other_windows(window, std::nullopt)).none()) {
        storage.SetFloat(placed_width_key, now.x);
        storage.SetFloat(placed_height_key, now.y);
        return;
      }
      placed = 0;
    } else {
      opened = storage.GetInt(opened_key, 0);
    }
    storage.SetInt(placed_key, settling(self) ? 0 : placed + 1);
  }
  const ImVec2 size = self ? size_in_this_frame(self) : ImVec2(0, 0);
  const std::vector<ImRect> others = other_windows(window, opened);
  Anchor best = anchor_of(row.spots.front());
  Spot best_spot = row.spots.front();
  Cover least{FLT_MAX, FLT_MAX};
  for (Spot spot : row.spots) {
    // A spot where the window would reach out of the main window (a window
    // too tall for it) has it moved inside.
    Anchor a = anchor_of(spot);
    const ImRect at = placed_at(a, size);
    const ImRect rect = within(at, inside);
    const bool moved = rect.Min.x != at.Min.x || rect.Min.y != at.Min.y;
    if (moved) a = {rect.Min, {0, 0}};
    const Cover covered = cover_of(rect, row, spot, others);
    if (covered < least) {
      least = covered;
      best = a;
      best_spot = spot;
    }
    if (covered.none()) break;
  }
  if (self) {
    self->StateStorage.SetFloat(placed_width_key, size.x);
    self->StateStorage.SetFloat(placed_height_key, size.y);
    self->StateStorage.SetInt(placed_spot_key, static_cast<int>(best_spot));
  }
  ImGui::SetNextWindowPos(best.pos, ImGuiCond_Always, best.pivot);
}

}  // namespace launcher::app
