// Background tasks: work that must not stall the window runs on the window's
// runtime, and the GUI polls its result once per frame.
//
//   std::optional<BackgroundTask<FetchResult>> fetch_task;
//   fetch_task = BackgroundTask<FetchResult>::with_callback(fetch(addresses), runtime, [repaint] { repaint(); });
//   ...
//   // once per frame:
//   if (auto result = poll_task(fetch_task)) {
//     if (auto* finished = result->finished()) apply(std::move(finished->value));
//     else status = FetchStatus::Fetching;
//   }
//
// The task runs on a strand of the runtime's workers. When it ends it stores
// its outcome in the result slot and calls the callback with the slot locked,
// so an owner never sees a result before the callback ran. Dropping (or
// replacing) the handle cancels the task: the work stops at its current
// suspension point (a running download or timer ends with
// operation_aborted), `Cancelled` is stored and the callback still runs once.
// The work must own what it touches (shared pointers, copies): it may outlive
// its handle and its window. Tasks still running when the runtime is
// destroyed are abandoned: their coroutines are destroyed, their callbacks
// are not called.
//
// The handle and the runtime belong to the GUI thread.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

// What a task leaves in its slot.
template <class T>
class BackgroundTaskResult {
 public:
  // The work completed with this value.
  struct Finished {
    T value;
  };
  // The task was cancelled before the work completed.
  struct Cancelled {};

  BackgroundTaskResult(Finished finished) : outcome_(std::move(finished)) {}
  BackgroundTaskResult(Cancelled cancelled) : outcome_(cancelled) {}

  bool is_cancelled() const noexcept { return std::holds_alternative<Cancelled>(outcome_); }
  // The finished outcome, or null when the task was cancelled.
  Finished* finished() noexcept { return std::get_if<Finished>(&outcome_); }
  const Finished* finished() const noexcept { return std::get_if<Finished>(&outcome_); }

 private:
  std::variant<Finished, Cancelled> outcome_;
};

// Called once when a task ends, whichever way, on a runtime thread, with the
// result slot locked: it must return quickly and must not touch the task.
using TaskCallback = std::move_only_function<void()>;

namespace detail {

// The slot shared by a handle and its running task.
class ResultSlotBase {
 public:
  virtual ~ResultSlotBase() = default;
  // Stores the outcome; the task calls it with `mutex` held.
  virtual void store(bool cancelled) = 0;

  std::mutex mutex;
};

template <class T>
class ResultSlot final : public ResultSlotBase {
 public:
  void store(bool cancelled) override {
    using Result = BackgroundTaskResult<T>;
    if (!cancelled && output) {
      result.emplace(typename Result::Finished{std::move(*output)});
    } else {
      result.emplace(typename Result::Cancelled{});
    }
    output.reset();
  }

  // The work's value, written by the task before it stores the outcome.
  std::optional<T> output;
  // Guarded by `mutex`.
  std::optional<BackgroundTaskResult<T>> result;
};

template <class T>
asio::awaitable<void> produce(asio::awaitable<T> work, std::shared_ptr<ResultSlot<T>> slot) {
  T value = co_await std::move(work);
  slot->output.emplace(std::move(value));
}

// The cancellation side of a running task (defined with the runtime's types
// in the .cpp).
struct TaskControl;

std::shared_ptr<TaskControl> spawn_task(shared::runtime::Runtime& runtime, asio::awaitable<void> work,
                                        std::shared_ptr<ResultSlotBase> slot, TaskCallback callback);
// Asks the task to stop; returns at once. Does nothing once the task ended.
void cancel_task(const std::shared_ptr<TaskControl>& control) noexcept;
[[noreturn]] void fatal(std::string_view message);

}  // namespace detail

// The GUI's handle of one background task. Move-only; dropping it cancels the task.
template <class T>
class BackgroundTask {
  static_assert(!std::is_void_v<T>, "a task of no value returns a success-or-error result");

 public:
  // Starts `future` on the runtime at once; `callback` is called once when it ends.
  static BackgroundTask with_callback(asio::awaitable<T> future, shared::runtime::Runtime& runtime,
                                      TaskCallback callback) {
    auto slot = std::make_shared<detail::ResultSlot<T>>();
    auto control = detail::spawn_task(runtime, detail::produce<T>(std::move(future), slot), slot, std::move(callback));
    return BackgroundTask(std::move(slot), std::move(control));
  }

  BackgroundTask(BackgroundTask&& other) noexcept = default;
  // Cancels the task this handle held, then takes over the other one.
  BackgroundTask& operator=(BackgroundTask&& other) noexcept {
    if (this != &other) {
      cancel();
      result_ = std::move(other.result_);
      cancel_token_ = std::move(other.cancel_token_);
    }
    return *this;
  }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask() { cancel(); }

  // True when the task has ended and its result was not taken yet.
  bool has_result() const {
    if (!result_) return false;
    std::lock_guard lock(result_->mutex);
    return result_->result.has_value();
  }

  // Takes the result out of the slot. Stops the program when there is none.
  BackgroundTaskResult<T> take_result() {
    if (!result_) detail::fatal("Check has_result before calling take_result");
    std::lock_guard lock(result_->mutex);
    if (!result_->result) detail::fatal("Check has_result before calling take_result");
    BackgroundTaskResult<T> taken = std::move(*result_->result);
    result_->result.reset();
    return taken;
  }

  // Cancels the task without dropping the handle: it ends with `Cancelled`
  // (unless it completed first), which the owner takes as usual.
  void cancel() const noexcept {
    if (cancel_token_) detail::cancel_task(cancel_token_);
  }

 private:
  BackgroundTask(std::shared_ptr<detail::ResultSlot<T>> result, std::shared_ptr<detail::TaskControl> cancel_token)
      : result_(std::move(result)), cancel_token_(std::move(cancel_token)) {}

  std::shared_ptr<detail::ResultSlot<T>> result_;
  std::shared_ptr<detail::TaskControl> cancel_token_;
};

// One frame's poll of an owner's field: when the task in `field` has ended,
// empties the field (dropping the handle) and returns the result.
template <class T>
std::optional<BackgroundTaskResult<T>> poll_task(std::optional<BackgroundTask<T>>& field) {
  if (!field || !field->has_result()) return std::nullopt;
  BackgroundTask<T> task = std::move(*field);
  field.reset();
  return task.take_result();
}

}  // namespace launcher::app
