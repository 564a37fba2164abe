// The window's progress bar: work on the runtime reports through it (as a
// shared `ProgressBar`), the GUI thread draws it once per frame.
//
// Moving progress (`set_length`, `inc`) requests a repaint at most once every
// 10 ms; `finish` requests one at once. The repaint request is any callable
// that may be called from any thread (the window's wake-up).
//
//   auto bar = std::make_shared<GuiProgressBar>(request_repaint);
//   bar->set_unit({"MB", 1048576});
//   ... download(..., bar) on the runtime ...
//   bar->render(config.lang);  // GUI thread, each frame
#pragma once

#include "lang.hpp"
#include "progress.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace launcher::app {

using shared::progress::ProgressUnit;

// Everything a bar shows; a copy is what one frame draws.
template <class M>
struct ProgressBarState {
  std::optional<M> message;
  std::optional<ProgressUnit> unit;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  // Set by `finish`, cleared by `set_length`; the drawing does not depend on it.
  bool finished = false;
};

// What one frame draws, computed without the toolkit.
struct ProgressView {
  std::optional<std::string> label;  // the message line, when there is a message
  std::string text;                  // written inside the bar
  float fraction = 0;                // filled part, 0 to 1
};

// "37 / 412", or with a unit "5.00 / 25.00 MB" (32-bit floats).
std::string progress_text(std::uint64_t position, std::uint64_t length, const std::optional<ProgressUnit>& unit);
// position ÷ length in 32-bit floats, capped at 1; nothing (0) for 0 of 0, a
// full bar for a position above a length of 0.
float progress_fraction(std::uint64_t position, std::uint64_t length);
// Draws a view into the current window with Dear ImGui (GUI thread).
void draw_progress(const ProgressView& view);

template <class M>
ProgressView progress_view(const ProgressBarState<M>& state, lang::Lang lang) {
  ProgressView view;
  if (state.message) view.label = state.message->to_string(lang);
  view.text = progress_text(state.position, state.length, state.unit);
  view.fraction = progress_fraction(state.position, state.length);
  return view;
}

using RepaintRequest = std::function<void()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// A bar whose messages are `M` values, drawn with `M::to_string(Lang)`.
template <class M>
class BasicGuiProgressBar final : public shared::progress::ProgressBar<M> {
 public:
  // A repaint is requested only when more than this has passed since the last one.
  static constexpr std::chrono::milliseconds REPAINT_INTERVAL{10};

  explicit BasicGuiProgressBar(RepaintRequest request_repaint,
                               MonotonicClock clock = [] { return std::chrono::steady_clock::now(); })
      : request_repaint_(std::move(request_repaint)), clock_(std::move(clock)), last_repaint_(clock_()) {}
  BasicGuiProgressBar(const BasicGuiProgressBar&) = delete;
  BasicGuiProgressBar& operator=(const BasicGuiProgressBar&) = delete;

  void set_message(M message) const override {
    std::lock_guard lock(state_mutex_);
    state_.message = std::move(message);
  }

  void set_length(std::uint64_t length) const override {
    std::lock_guard lock(state_mutex_);
    state_.length = length;
    state_.position = 0;
    state_.finished = false;
    update_gui_if_needed();
  }

  void inc(std::uint64_t count) const override {
    std::lock_guard lock(state_mutex_);
    state_.position += count;
    update_gui_if_needed();
  }

  void finish() const override {
    std::lock_guard lock(state_mutex_);
    state_.finished = true;
    request_repaint_();
  }

  void set_unit(ProgressUnit unit) const override {
    std::lock_guard lock(state_mutex_);
    state_.unit = std::move(unit);
  }

  // Requests a repaint when more than REPAINT_INTERVAL (in whole
  // milliseconds) has passed since the last one requested this way. Takes
  // the time stamp's lock; callers holding the state lock take it first.
  void update_gui_if_needed() const {
    auto now = clock_();
    std::lock_guard lock(time_mutex_);
    if (now < last_repaint_) return;  // another thread stored a later time meanwhile
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_repaint_);
    if (elapsed > REPAINT_INTERVAL) {
      request_repaint_();
      last_repaint_ = now;
    }
  }

  ProgressBarState<M> state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
  }

  // Draws the message line and the bar in `lang` (GUI thread).
  void render(lang::Lang lang) const { draw_progress(progress_view(state(), lang)); }

 private:
  RepaintRequest request_repaint_;
  MonotonicClock clock_;
  mutable std::mutex state_mutex_;
  mutable ProgressBarState<M> state_;
  mutable std::mutex time_mutex_;
  mutable std::chrono::steady_clock::time_point last_repaint_;
};

// The main window's bar: messages are interface texts.
using GuiProgressBar = BasicGuiProgressBar<lang::LangMessage>;

}  // namespace launcher::app
