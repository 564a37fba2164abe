/*
 * Carries requests from any thread to the one that draws the window, through a single
 * `WindowShared` that a context, its copies and the `Repaint` handles made from it own together.
 * Posted actions wait in a queue under the mutex, repaints in an atomic flag; the runner empties
 * them with `run_posted` and `take_repaint_request`. Between `attach` and `detach`, the wake
 * function and the control connect this state to a live window.
 */
#include "gui/window_context.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace launcher::gui {

namespace detail {

struct WindowShared {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<bool> repaint_pending{false};

  std::mutex mutex;  // guards the members below
  bool detached = false;
  std::function<void()> wake;
  std::vector<std::function<void()>> actions;

  // GUI thread only.
  WindowControl* control = nullptr;
  Fonts fonts;

  void request() {
    requests.fetch_add(1, std::memory_order_relaxed);
    // Set before the wake, so that the loop finds the flag once it is awake; several requests made
    // before it looks count as one.
    repaint_pending.store(true, std::memory_order_release);
    // Waking under the lock keeps the wake from racing with the runner's
    // shutdown, which detaches before the toolkit goes away.
    std::lock_guard lock(mutex);
    if (wake) wake();
  }
};

}  // namespace detail

Repaint::Repaint() : shared_(std::make_shared<detail::WindowShared>()) {}

void Repaint::request() const { shared_->request(); }

std::uint64_t Repaint::request_count() const { return shared_->requests.load(std::memory_order_relaxed); }

WindowContext::WindowContext() : shared_(std::make_shared<detail::WindowShared>()) {}

void WindowContext::post(std::function<void()> action) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->detached) return;
    shared_->actions.push_back(std::move(action));
  }
  shared_->request();
}

void WindowContext::set_visible(bool visible) const {
  // The action holds the shared state, not this handle, which may be gone by then, and looks the
  // control up only when it runs.
  post([shared = shared_, visible] {
    if (shared->control) shared->control->set_visible(visible);
  });
}

void WindowContext::close() const {
  post([shared = shared_] {
    if (shared->control) shared->control->close();
  });
}

bool WindowContext::visible() const { return shared_->control && shared_->control->visible(); }

const Fonts& WindowContext::fonts() const { return shared_->fonts; }

void WindowContext::attach(std::function<void()> wake, WindowControl* control, Fonts fonts) const {
  shared_->control = control;
  shared_->fonts = fonts;
  std::lock_guard lock(shared_->mutex);
  shared_->detached = false;
  shared_->wake = std::move(wake);
}

void WindowContext::detach() const {
  // Destroying what an action captured may call `post`, which locks this same mutex.
  std::vector<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(shared_->mutex);
    shared_->detached = true;
    shared_->wake = nullptr;
    dropped.swap(shared_->actions);
  }
  shared_->control = nullptr;
  shared_->fonts = {};
}

void WindowContext::run_posted() const {
  // Taken out first so that the actions run unlocked and may themselves post.
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(shared_->mutex);
    actions.swap(shared_->actions);
  }
  for (auto& action : actions) action();
}

bool WindowContext::take_repaint_request() const {
  return shared_->repaint_pending.exchange(false, std::memory_order_acq_rel);
}

bool WindowContext::repaint_requested() const { return shared_->repaint_pending.load(std::memory_order_acquire); }

}  // namespace launcher::gui
