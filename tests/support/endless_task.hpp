// A background task that runs until it is cancelled, for windows shown while
// a task runs (the sync and Java download windows).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "app/background_task.hpp"
#include "runtime/runtime.hpp"

namespace test_support {

template <class T>
asio::awaitable<T> wait_for_cancellation() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return T{};
}

template <class T>
launcher::app::BackgroundTask<T> endless_task(shared::runtime::Runtime& runtime) {
  return launcher::app::BackgroundTask<T>::with_callback(wait_for_cancellation<T>(), runtime, [] {});
}

// The test's end of a gated task: the task waits until it is cancelled or
// `finish` lets it end with a value. Both reach the task on its strand in
// the order they were asked for, so its result tells whether anything
// cancelled it before `finish` (Cancelled) or nothing did (Finished).
class TaskGate : public std::enable_shared_from_this<TaskGate> {
 public:
  // Waits until the task runs, then lets it finish.
  void finish() {
    running_.get_future().wait();
    asio::post(*executor_, [self = shared_from_this()] {
      self->open_ = true;
      if (self->timer_) self->timer_->cancel();
    });
  }

  template <class T>
  friend asio::awaitable<T> wait_for_gate(std::shared_ptr<TaskGate> gate);

 private:
  std::promise<void> running_;
  std::optional<asio::any_io_executor> executor_;  // the task's strand, set before `running_`
  // On the task's strand only.
  asio::steady_timer* timer_ = nullptr;
  bool open_ = false;
};

template <class T>
asio::awaitable<T> wait_for_gate(std::shared_ptr<TaskGate> gate) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::hours(1));
  struct Unhook {
    TaskGate& gate;
    ~Unhook() { gate.timer_ = nullptr; }
  } unhook{*gate};
  gate->timer_ = &timer;
  gate->executor_ = executor;
  gate->running_.set_value();
  while (!gate->open_) {
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const asio::system_error&) {
      if (!gate->open_) throw;  // cancelled
    }
  }
  co_return T{};
}

template <class T>
std::pair<launcher::app::BackgroundTask<T>, std::shared_ptr<TaskGate>> gated_task(shared::runtime::Runtime& runtime) {
  auto gate = std::make_shared<TaskGate>();
  auto task = launcher::app::BackgroundTask<T>::with_callback(wait_for_gate<T>(gate), runtime, [] {});
  return {std::move(task), gate};
}

}  // namespace test_support
