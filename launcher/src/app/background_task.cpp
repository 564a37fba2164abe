#include "app/background_task.hpp"

#include "utils/fatal.hpp"

#include "runtime/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace launcher::app::detail {

namespace {

// The Asio side of a running task. It holds a strand of the runtime, so it
// must not outlive the runtime: it is destroyed together with the task's
// completion handler, which happens when the task ends or when the runtime
// destroys the abandoned task.
struct Live {
  explicit Live(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  // Connected to the task's coroutine; emitted only on `strand`.
  asio::cancellation_signal signal;
  // Set on `strand` when the cancellation is emitted.
  std::atomic<bool> cancel_requested = false;
};

}  // namespace

struct TaskControl {
  std::mutex mutex;
  // Present while the task exists. Guarded by `mutex`; only the completion
  // handler's destruction empties it.
  std::unique_ptr<Live> live;
};

namespace {

// The task's completion handler: stores the outcome and calls the callback.
class TaskEnd {
 public:
  TaskEnd(std::shared_ptr<TaskControl> control, std::shared_ptr<ResultSlotBase> slot, TaskCallback callback)
      : control_(std::move(control)), slot_(std::move(slot)), callback_(std::move(callback)) {}
  TaskEnd(TaskEnd&&) noexcept = default;
  TaskEnd& operator=(TaskEnd&&) = delete;

  ~TaskEnd() {
    if (!control_) return;  // moved from
    std::unique_ptr<Live> ended;
    {
      std::lock_guard lock(control_->mutex);
      ended = std::move(control_->live);
    }
  }

  // Runs on the task's strand.
  void operator()(std::exception_ptr error) {
    bool cancelled = false;
    {
      std::lock_guard lock(control_->mutex);
      cancelled = control_->live && control_->live->cancel_requested;
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const asio::system_error& e) {
        if (e.code() != asio::error::operation_aborted) fatal(fmt::format("Background task failed: {}", e.what()));
        cancelled = true;
      } catch (const std::exception& e) {
        fatal(fmt::format("Background task failed: {}", e.what()));
      } catch (...) {
        fatal("Background task failed with an unknown exception");
      }
    }
    {
      std::lock_guard lock(slot_->mutex);
      slot_->store(cancelled);
      if (callback_) callback_();
    }
    callback_ = nullptr;
  }

 private:
  std::shared_ptr<TaskControl> control_;
  std::shared_ptr<ResultSlotBase> slot_;
  TaskCallback callback_;
};

}  // namespace

std::shared_ptr<TaskControl> spawn_task(shared::runtime::Runtime& runtime, asio::awaitable<void> work,
                                        std::shared_ptr<ResultSlotBase> slot, TaskCallback callback) {
  auto control = std::make_shared<TaskControl>();
  control->live = std::make_unique<Live>(asio::make_strand(runtime.executor()));
  Live& live = *control->live;
  asio::co_spawn(live.strand, std::move(work),
                 asio::bind_cancellation_slot(live.signal.slot(), TaskEnd(control, std::move(slot), std::move(callback))));
  return control;
}

void cancel_task(const std::shared_ptr<TaskControl>& control) noexcept {
  std::lock_guard lock(control->mutex);
  if (!control->live) return;
  // Cancellation signals are not thread-safe: emit on the task's strand,
  // where the coroutine runs.
  asio::post(control->live->strand, [control] {
    Live* live = nullptr;
    {
      std::lock_guard lock(control->mutex);
      live = control->live.get();
    }
    // On the strand `live` stays until this handler returns: the completion
    // handler that ends it runs on the strand too.
    if (!live || live->cancel_requested.exchange(true)) return;
    live->signal.emit(asio::cancellation_type::terminal);
  });
}

void fatal(std::string_view message) { utils::fatal(message); }

}  // namespace launcher::app::detail
