// A background task that runs until it is cancelled, for windows shown while
// a task runs (the sync and Java download windows).
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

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

}  // namespace test_support
