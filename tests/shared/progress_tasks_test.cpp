// g++ 12 sometimes reports asio's coroutine frame allocation (its own matched
// operator new and delete, one inlined and the other not) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "progress_tasks.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <ranges>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "shared/progress_tasks_support.hpp"

namespace {

using namespace std::chrono_literals;
using progress_test::StepRecorder;
using progress_test::steps;
using shared::Error;
using shared::Result;
using shared::progress::run_tasks_with_progress;

using IntTask = asio::awaitable<Result<int>>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `condition` every millisecond; false after `limit`.
template <class F>
asio::awaitable<bool> wait_for(F condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Waits in the test thread (not in the runtime) until `condition` holds.
template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The tasks are free functions taking what they share by pointer: a capturing
// coroutine lambda reads its captures through the closure, which the runner
// may drop before an abandoned task has seen its cancellation.

IntTask wait_until_all_started(int i, std::atomic<int>* started, int count) {
  ++*started;
  auto all_started = [started, count] { return started->load() == count; };
  if (!co_await wait_for(all_started)) {
    co_return shared::fail_text("not all started");
  }
  co_return i * 10;
}

struct Gauge {
  std::atomic<int> created = 0, running = 0, finished = 0, most_alive = 0, most_running = 0;
  static void raise(std::atomic<int>& most, int value) {
    for (int m = most.load(); value > m && !most.compare_exchange_weak(m, value);) {
    }
  }
};

IntTask gauged(int i, Gauge* gauge) {
  Gauge::raise(gauge->most_running, ++gauge->running);
  co_await sleep_for(std::chrono::milliseconds(1 + i % 3));
  --gauge->running;
  ++gauge->finished;
  co_return i;
}

struct Chain {
  std::array<std::atomic<bool>, 6> ended{};
  std::mutex mutex;
  std::vector<int> completion_order;
};

IntTask after_the_next_one(int i, Chain* chain) {
  auto next_ended = [chain, i] { return chain->ended[i + 1].load(); };
  if (!co_await wait_for(next_ended)) co_return shared::fail_text("stuck");
  {
    std::lock_guard lock(chain->mutex);
    chain->completion_order.push_back(i);
  }
  chain->ended[i] = true;
  co_return 100 + i;
}

struct Abandoned {
  std::atomic<bool> first_done = false;
  std::atomic<int> started = 0, cancelled = 0;
};

// Waits until cancelled.
IntTask forever(int i, Abandoned* seen) {
  ++seen->started;
  try {
    co_await sleep_for(1h);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ++seen->cancelled;
    throw;
  }
  co_return i;
}

IntTask first_succeeds_second_fails(int i, Abandoned* seen) {
  if (i == 0) {
    seen->first_done = true;
    co_return 0;
  }
  if (i == 1) {
    auto first_done = [seen] { return seen->first_done.load(); };
    co_await wait_for(first_done);
    co_await sleep_for(20ms);  // lets the first completion be taken first
    co_return shared::fail(Error::text("task 1 failed").context("while testing"));
  }
  co_return co_await forever(i, seen);
}

// Goes back to its executor once (a task starts inline on its spawner's
// thread), then holds its thread, without a wait the runtime could use, until
// `count` tasks are inside at once.
IntTask hold_until_side_by_side(int i, std::atomic<int>* inside, int count) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++*inside;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (inside->load() < count) {
    if (std::chrono::steady_clock::now() > end) co_return shared::fail_text("the tasks ran one at a time");
    std::this_thread::yield();
  }
  co_return i;
}

class RunTasks : public ::testing::Test {
 protected:
  shared::runtime::Runtime runtime{4, 2};
  std::shared_ptr<StepRecorder> bar = std::make_shared<StepRecorder>();
};

TEST_F(RunTasks, EmptySequence) {
  std::vector<IntTask> none;
  auto result = runtime.block_on(run_tasks_with_progress(bar, std::move(none), 4));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(bar->calls(), steps(0, 0, true));
}

// Every task waits until all of them have started: this ends only when the
// limit lets them all run at once.
TEST_F(RunTasks, LimitAboveTheCountStartsEveryTask) {
  constexpr int COUNT = 5;
  std::atomic<int> started = 0;
  auto task = [&started](int i) { return wait_until_all_started(i, &started, COUNT); };
  auto tasks = std::views::iota(0, COUNT) | std::views::transform(task);
  auto result = runtime.block_on(run_tasks_with_progress(bar, tasks, 8));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (std::vector<int>{0, 10, 20, 30, 40}));
  EXPECT_EQ(bar->calls(), steps(COUNT, COUNT, true));
}

// Tasks are made only when a slot frees, and never more than the limit run.
TEST_F(RunTasks, TasksAreCreatedLazilyWithinTheLimit) {
  constexpr int LIMIT = 3;
  Gauge gauge;
  auto task = [&gauge](int i) {
    Gauge::raise(gauge.most_alive, ++gauge.created - gauge.finished.load());
    return gauged(i, &gauge);
  };
  auto tasks = std::views::iota(0, 20) | std::views::transform(task);
  auto result = runtime.block_on(run_tasks_with_progress(bar, tasks, LIMIT));
  ASSERT_TRUE(result.has_value());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(*result, expected);
  EXPECT_LE(gauge.most_alive.load(), LIMIT);
  EXPECT_EQ(gauge.most_running.load(), LIMIT);
}

// Task i ends only after task i + 1 has ended: completion is in reverse order.
TEST_F(RunTasks, ReverseCompletionKeepsTheInputOrder) {
  constexpr int COUNT = 5;
  Chain chain;
  chain.ended[COUNT] = true;
  auto task = [&chain](int i) { return after_the_next_one(i, &chain); };
  auto tasks = std::views::iota(0, COUNT) | std::views::transform(task);
  auto result = runtime.block_on(run_tasks_with_progress(bar, tasks, COUNT));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (std::vector<int>{100, 101, 102, 103, 104}));
  EXPECT_EQ(chain.completion_order, (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(bar->calls(), steps(COUNT, COUNT, true));
}

// The first task succeeds, the second then fails while three wait forever:
// the failure comes back unchanged, the waiting tasks are cancelled, and
// `finish` closes the run after the one `inc`.
TEST_F(RunTasks, AFailureAmongFiveAbandonsTheOthers) {
  Abandoned seen;
  auto task = [&seen](int i) { return first_succeeds_second_fails(i, &seen); };
  auto tasks = std::views::iota(0, 5) | std::views::transform(task);
  auto result = runtime.block_on(run_tasks_with_progress(bar, tasks, 5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"while testing", "task 1 failed"}));
  EXPECT_EQ(bar->calls(), steps(5, 1, true));
  EXPECT_TRUE(eventually([&] { return seen.cancelled.load() == 3; }));
}

// The run's owner is on a strand (block_on's): its tasks still run side by
// side on the pool, each on a strand of its own, not one at a time on the
// owner's.
TEST_F(RunTasks, TasksOfAnOwnerOnAStrandRunSideBySide) {
  std::atomic<int> inside = 0;
  auto task = [&inside](int i) { return hold_until_side_by_side(i, &inside, 3); };
  auto tasks = std::views::iota(0, 3) | std::views::transform(task);
  auto result = runtime.block_on(run_tasks_with_progress(bar, tasks, 3));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (std::vector<int>{0, 1, 2}));
}

// Where the tasks run and what they saw there.
struct Places {
  std::mutex mutex;
  std::vector<asio::any_io_executor> seen;  // each task's executor, after each of its waits
  std::atomic<int> inside = 0;
  bool overlapped = false;  // two tasks (or a task and its owner) ran at once
};

// Waits a few times (each wait a trip through its executor), noting where it
// runs; a step lasts long enough that another thread's overlap would show.
asio::awaitable<int> note_place(int i, Places* places) {
  for (int step = 0; step < 3; ++step) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (places->inside++ > 0) places->overlapped = true;
    {
      std::lock_guard lock(places->mutex);
      places->seen.push_back(co_await asio::this_coro::executor);
    }
    std::this_thread::sleep_for(1ms);
    --places->inside;
  }
  co_return i;
}

// Tasks placed on their owner's strand run there (an owner on no strand gets
// one that its tasks share), one at a time, each hop back to the owner
// waking no other thread; by default each has a strand of its own.
TEST_F(RunTasks, TasksPlacedOnTheOwnersStrandRunThereOneAtATime) {
  using shared::progress::TaskPlace;
  using shared::progress::TaskSet;
  struct Case {
    const char* what;
    bool owner_on_strand;
    TaskPlace place;
  };
  const Case cases[] = {
      {"owner on a strand, tasks on its strand", true, TaskPlace::OwnersStrand},
      {"owner on the pool, tasks on one strand", false, TaskPlace::OwnersStrand},
      {"owner on a strand, tasks on their own", true, TaskPlace::OwnStrands},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Places places;
    asio::any_io_executor owner =
        c.owner_on_strand ? asio::any_io_executor(asio::make_strand(runtime.executor())) : runtime.executor();
    auto run = [&]() -> asio::awaitable<std::vector<int>> {
      TaskSet<int> tasks(co_await asio::this_coro::executor, c.place);
      for (int i = 0; i < 4; ++i) tasks.spawn(note_place(i, &places));
      std::vector<int> done;
      while (!tasks.empty()) done.push_back(co_await tasks.next());
      co_return done;
    };
    auto done = asio::co_spawn(owner, run, asio::use_future).get();
    std::ranges::sort(done);
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_EQ(places.seen.size(), 12u);
    const bool one_place = std::ranges::all_of(places.seen, [&](const auto& e) { return e == places.seen.front(); });
    if (c.place == TaskPlace::OwnersStrand) {
      EXPECT_TRUE(one_place);
      EXPECT_FALSE(places.overlapped);
      if (c.owner_on_strand) {
        EXPECT_TRUE(places.seen.front() == owner);
      }
    } else {
      EXPECT_FALSE(one_place);
    }
  }
}

// A run whose caller stops awaiting it cancels its tasks and makes no more
// progress calls.
TEST_F(RunTasks, CancellingTheRunCancelsItsTasks) {
  Abandoned seen;
  auto task = [&seen](int i) { return forever(i, &seen); };
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal signal;
  std::promise<bool> ended;
  auto run = [&]() -> asio::awaitable<void> {
    auto tasks = std::views::iota(0, 6) | std::views::transform(task);
    co_await run_tasks_with_progress(bar, tasks, 4);
  };
  auto on_end = [&ended](std::exception_ptr e) { ended.set_value(e != nullptr); };
  asio::co_spawn(strand, run, asio::bind_cancellation_slot(signal.slot(), on_end));
  ASSERT_TRUE(eventually([&] { return seen.started.load() == 4; }));
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(ended.get_future().get());
  EXPECT_TRUE(eventually([&] { return seen.cancelled.load() == 4; }));
  EXPECT_EQ(seen.started.load(), 4);
  EXPECT_EQ(bar->calls(), steps(6, 0, false));
}

}  // namespace
