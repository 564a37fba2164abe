// The asynchronous runtime: standalone Asio with C++20 coroutines.
//
// One `Runtime` per window: a pool of workers (one per processor) runs every
// coroutine, and a second pool runs blocking file work and hashing
// (`run_blocking`). The task type of the whole program is
// `asio::awaitable<T>`.
//
// Cancellation: a coroutine spawned with a cancellation slot (see
// BackgroundTask) is cancelled at its next suspension point; Asio then throws
// `asio::system_error` with `asio::error::operation_aborted` out of the
// awaited operation. Code that catches exceptions lets that one pass.
//
// Include this header only where coroutines are written: Asio is heavy to
// compile.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace shared::runtime {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // `workers` 0 means one per online processor; `blocking` 0 means the same.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return workers_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Runs a coroutine to completion from a thread that is not one of the
  // runtime's (the GUI thread), returning its value or rethrowing its exception.
  // The coroutine runs on a strand of its own, so the branches of an awaitable
  // operator and the cancellation state they share never run on two threads
  // at once.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto future = asio::co_spawn(asio::make_strand(executor()), std::move(task), asio::use_future);
    return future.get();
  }

  // Stops the pools and joins their threads; unfinished work is abandoned.
  void shutdown();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

std::size_t online_processors();

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result (or exception).
//
// The coroutine itself never leaves its executor: it stays suspended there
// while `f` runs, so a cancellation emitted on that executor (a strand) never
// races with it. `f` cannot be interrupted: a cancellation that arrives while
// it runs takes effect at the caller's next suspension point, after `f` has
// returned. `f` may therefore capture the caller's locals by reference.
// Name a capturing lambda before the co_await (g++ 12 destroys a lambda
// written inside the co_await expression twice):
//   auto hash = [path] { return hash_file(path); };
//   auto digest = co_await run_blocking(runtime.blocking_executor(), hash);
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Value value{};
  auto initiate = [&pool, &f, &value](auto handler) {
    auto home = asio::get_associated_executor(handler);
    auto job = [&f, &value, handler = std::move(handler), work = asio::make_work_guard(home)]() mutable {
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          value.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto resume = [handler = std::move(handler), error]() mutable { std::move(handler)(error); };
      asio::dispatch(work.get_executor(), std::move(resume));
    };
    asio::post(pool, std::move(job));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace shared::runtime
