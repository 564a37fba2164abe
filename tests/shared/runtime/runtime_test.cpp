/*
 * Runs coroutines on real threads to check where their code executes and how they end. Values and
 * exceptions must come out of block_on, blocking work must leave the caller's strand and come back
 * to it, and a cancellation must reach a suspended coroutine. Promises and futures fix the order
 * between the test thread and the coroutines, so the cancellation tests do not depend on timing.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using shared::runtime::Runtime;
using namespace std::chrono_literals;

asio::awaitable<int> add(int a, int b) { co_return a + b; }

// The unreachable co_return makes this a coroutine. Without it the throw would leave the call
// itself and never pass through the awaitable.
asio::awaitable<int> fail_with(std::string text) {
  throw std::runtime_error(text);
  co_return 0;
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  Runtime runtime(2, 1);
  EXPECT_EQ(runtime.block_on(add(2, 3)), 5);
  try {
    runtime.block_on(fail_with("boom"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

// A coroutine run by block_on keeps to one strand: the branches of an
// awaitable operator never run at the same time, so the cancellation state
// they share (which is not thread-safe) is only touched by one thread.
asio::awaitable<void> take_turns(std::atomic<bool>& inside, std::atomic<bool>& overlapped) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) {
    // exchange returns the previous value, so true means the other branch is still between this
    // line and the store of false below.
    if (inside.exchange(true)) overlapped = true;
    // Holds the thread without suspending, which widens the window in which a second branch could
    // be caught inside.
    std::this_thread::sleep_for(500us);
    inside = false;
    // Suspends so that the other branch gets a turn. Without it one branch would finish all 20
    // rounds before the other began.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

asio::awaitable<void> two_branches(std::atomic<bool>& inside, std::atomic<bool>& overlapped) {
  using namespace asio::experimental::awaitable_operators;
  co_await (take_turns(inside, overlapped) && take_turns(inside, overlapped));
}

TEST(Runtime, BlockOnRunsTheBranchesOfATaskOneAtATime) {
  Runtime runtime(4, 1);
  std::atomic<bool> inside = false;
  std::atomic<bool> overlapped = false;
  runtime.block_on(two_branches(inside, overlapped));
  EXPECT_FALSE(overlapped);
}

// The id of the one thread of an executor of a single-thread pool.
std::thread::id thread_of(asio::any_io_executor executor) {
  // Blocks until the posted function has run, so calling it from that pool's only thread would
  // deadlock.
  return asio::post(executor, asio::use_future([] { return std::this_thread::get_id(); })).get();
}

// The starting flags and value are the opposite of what the test expects, so a field that is never
// written makes the test fail.
struct Observed {
  std::thread::id work_thread;
  bool work_on_strand = true;
  bool resumed_on_strand = false;
  int value = 0;
};

TEST(Runtime, RunBlockingRunsOnTheBlockingPoolAndResumesOnTheCallersExecutor) {
  Runtime runtime(1, 1);
  auto strand = asio::make_strand(runtime.executor());
  auto coroutine = [&]() -> asio::awaitable<Observed> {
    Observed seen;
    auto work = [&] {
      seen.work_thread = std::this_thread::get_id();
      // Writing to seen from the other thread works because it lives in the coroutine frame, which
      // stays suspended until the work is done.
      seen.work_on_strand = strand.running_in_this_thread();
      return 42;
    };
    auto value = co_await shared::runtime::run_blocking(runtime.blocking_executor(), work);
    seen.value = value;
    seen.resumed_on_strand = strand.running_in_this_thread();
    co_return seen;
  };
  auto seen = asio::co_spawn(strand, coroutine, asio::use_future).get();
  EXPECT_EQ(seen.value, 42);
  EXPECT_EQ(seen.work_thread, thread_of(runtime.blocking_executor()));
  EXPECT_NE(seen.work_thread, thread_of(runtime.executor()));
  EXPECT_FALSE(seen.work_on_strand);
  EXPECT_TRUE(seen.resumed_on_strand);
}

TEST(Runtime, RunBlockingPassesExceptionsAndVoid) {
  Runtime runtime(1, 1);
  bool ran = false;
  runtime.block_on(shared::runtime::run_blocking(runtime.blocking_executor(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
  // Built outside EXPECT_THROW, so an exception thrown while the awaitable is created would fail
  // the test and not satisfy it.
  auto failing = shared::runtime::run_blocking(runtime.blocking_executor(), []() -> int { throw std::invalid_argument("bad"); });
  EXPECT_THROW(runtime.block_on(std::move(failing)), std::invalid_argument);
}

asio::awaitable<void> wait_long() {
  // One hour is far longer than the test runs, so in practice a cancellation is what ends this
  // wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_aborted(const asio::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Emits a terminal cancellation on the strand the coroutine runs on and waits until it was emitted.
void cancel_on(asio::strand<asio::any_io_executor>& strand, asio::cancellation_signal& signal) {
  // A cancellation signal is not thread-safe. Emitting it directly from the test thread would race
  // with the coroutine that uses its slot.
  asio::post(strand, asio::use_future([&] { signal.emit(asio::cancellation_type::terminal); })).get();
}

TEST(Runtime, CancellationReachesAnAwaitedTimer) {
  Runtime runtime(2, 1);
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal signal;
  std::promise<void> started;
  auto coroutine = [&]() -> asio::awaitable<void> {
    // Set while the coroutine holds the strand. The emit posted afterwards can run only once the
    // coroutine has suspended, and by then it is waiting on the timer.
    started.set_value();
    co_await wait_long();
  };
  auto done = asio::co_spawn(strand, coroutine, asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  started.get_future().get();
  cancel_on(strand, signal);
  try {
    done.get();
    FAIL() << "the timer was not cancelled";
  } catch (const asio::system_error& e) {
    EXPECT_TRUE(is_aborted(e)) << e.what();
  }
}

// A cancellation that arrives while blocking work runs lets that work finish,
// and stops the coroutine at its next suspension point.
TEST(Runtime, CancellationDuringBlockingWorkStopsAtTheNextSuspensionPoint) {
  Runtime runtime(2, 1);
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal signal;
  std::promise<void> work_started;
  std::promise<void> release;
  auto release_future = release.get_future();
  bool work_finished = false;
  bool got_value = false;
  auto coroutine = [&]() -> asio::awaitable<void> {
    auto work = [&] {
      work_started.set_value();
      release_future.wait();
      work_finished = true;
      return 7;
    };
    auto value = co_await shared::runtime::run_blocking(runtime.blocking_executor(), work);
    got_value = value == 7;
    co_await wait_long();
  };
  auto done = asio::co_spawn(strand, coroutine, asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  work_started.get_future().get();
  // The work is still blocked on release_future here, so the cancellation surely arrives in the
  // middle of it. Releasing first would leave that to chance.
  cancel_on(strand, signal);
  release.set_value();
  try {
    done.get();
    FAIL() << "not cancelled";
  } catch (const asio::system_error& e) {
    EXPECT_TRUE(is_aborted(e)) << e.what();
  }
  EXPECT_TRUE(work_finished);
  // True shows that the coroutine resumed with 7 after the cancellation, so the abort came from
  // wait_long and not from run_blocking. Both flags are plain bools, read only after done.get()
  // has ordered their writes.
  EXPECT_TRUE(got_value);
}

}  // namespace
