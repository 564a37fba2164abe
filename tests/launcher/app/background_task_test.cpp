/*
 * Checks how a BackgroundTask ends: with a value, by cancel, by dropping or replacing its handle,
 * with the end of its runtime, or by stopping the program. The tests start a coroutine on a
 * Runtime through with_callback; those that cancel long work first wait for Seen::started, so that
 * the cancellation meets work already under way. Ends::wait then blocks the test thread until the
 * callback has run, and after that the slot is read. Seen and Gate are shared with the coroutine
 * because they are used from two threads and may be needed after the test drops its handle.
 */
#include "app/background_task.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using launcher::app::BackgroundTask;
using launcher::app::BackgroundTaskResult;
using launcher::app::poll_task;
using shared::runtime::Runtime;
using namespace std::chrono_literals;

// Counts callback calls and lets the test wait for the first one.
class Ends {
 public:
  // The callback keeps a raw pointer to this object, so an Ends must live until the callback has
  // run. Notifying under the lock stops a woken waiter from returning, and destroying the
  // condition variable, while notify_all is still at work.
  launcher::app::TaskCallback callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      changed_.notify_all();
    };
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a callback that ran before the wait began, as well as spurious wakeups.
    changed_.wait(lock, [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// What a long operation saw of its own end.
struct Seen {
  std::promise<void> started;
  // Written on a runtime thread and read by the test. It stays false if the operation ends with an
  // error other than operation_aborted.
  std::atomic<bool> aborted = false;
};

// A gate the test opens from its own thread.
struct Gate {
  std::promise<void> open;
  // Must be declared after `open`, since members are initialised in order and this initialiser
  // takes the future from that promise.
  std::shared_future<void> opened = open.get_future().share();
};

asio::awaitable<int> value_of(int value) { co_return value; }

// Waits on a timer that would run for an hour.
asio::awaitable<int> long_timer(std::shared_ptr<Seen> seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  // A promise can be set once, so one Seen serves one run of one operation.
  seen->started.set_value();
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const asio::system_error& e) {
    seen->aborted = e.code() == asio::error::operation_aborted;
    // Rethrowing lets the abort travel on to the awaiting coroutine; `swallowing` depends on this
    // to have something to catch.
    throw;
  }
  co_return 1;
}

// Reads from a loopback connection whose other end never sends: a stalled download.
asio::awaitable<int> stalled_read(std::shared_ptr<Seen> seen) {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 makes the system choose a free port; local_endpoint below gives the client the real
  // one.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(executor);
  // The listening socket completes the handshake through its backlog, so connect can finish before
  // accept is called and one coroutine can do both in turn.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  // `server` must stay in scope although nothing uses it: closing it would end the read with
  // end-of-file instead of leaving it stalled.
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  seen->started.set_value();
  char byte = 0;
  try {
    co_await asio::async_read(client, asio::buffer(&byte, 1), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    seen->aborted = e.code() == asio::error::operation_aborted;
    throw;
  }
  co_return 2;
}

// Blocking work that waits for the test, then gives 5.
asio::awaitable<int> blocked(Runtime& runtime, std::shared_ptr<Gate> gate) {
  // The wait blocks a whole thread, so it goes to the blocking executor. The lambda holds its own
  // reference to the gate, which keeps the future alive while it waits.
  auto wait_for_gate = [gate] {
    gate->opened.wait();
    return 5;
  };
  co_return co_await shared::runtime::run_blocking(runtime.blocking_executor(), wait_for_gate);
}

// Polls like a frame loop until the task has ended.
template <class T>
void poll_until_ended(const BackgroundTask<T>& task) {
  while (!task.has_result()) std::this_thread::yield();
}

template <class T>
int finished_value(BackgroundTaskResult<T> result) {
  // finished() gives null for a cancelled task. The -1 lets the caller's comparison fail too,
  // without reading through the null pointer.
  auto* finished = result.finished();
  if (!finished) {
    ADD_FAILURE() << "the task was cancelled";
    return -1;
  }
  return finished->value;
}

TEST(BackgroundTask, ResultWaitsInTheSlotUntilTaken) {
  Runtime runtime(2, 1);
  std::atomic<bool> callback_ran = false;
  auto task = BackgroundTask<int>::with_callback(value_of(42), runtime, [&] { callback_ran = true; });
  poll_until_ended(task);
  // A poller that sees a result may rely on the callback having run. Other tests check the
  // opposite direction by reading the slot right after Ends::wait.
  EXPECT_TRUE(callback_ran) << "the result was visible before the callback ran";
  EXPECT_TRUE(task.has_result());
  EXPECT_EQ(finished_value(task.take_result()), 42);
  EXPECT_FALSE(task.has_result());
}

TEST(BackgroundTask, HasNoResultWhileRunning) {
  Runtime runtime(2, 1);
  auto gate = std::make_shared<Gate>();
  Ends ends;
  std::optional<BackgroundTask<int>> field = BackgroundTask<int>::with_callback(blocked(runtime, gate), runtime, ends.callback());
  EXPECT_FALSE(field->has_result());
  // On a running task poll_task gives nothing and leaves the field alone; once the task has ended
  // it hands out the result and empties the field, as checked below.
  EXPECT_FALSE(poll_task(field).has_value());
  EXPECT_TRUE(field.has_value()) << "a running task stays in its field";
  gate->open.set_value();
  ends.wait();
  auto result = poll_task(field);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(finished_value(std::move(*result)), 5);
  EXPECT_FALSE(field.has_value());
  // The calls are counted after shutdown, not right after the wait, so that a late second call
  // would show.
  runtime.shutdown();
  EXPECT_EQ(ends.calls(), 1);
}

struct LongWork {
  const char* name;
  asio::awaitable<int> (*start)(std::shared_ptr<Seen>);
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const LongWork& work, std::ostream* os) { *os << work.name; }

class LongOperation : public testing::TestWithParam<LongWork> {};

TEST_P(LongOperation, DroppingTheHandleCancelsIt) {
  Runtime runtime(2, 1);
  auto seen = std::make_shared<Seen>();
  auto started = seen->started.get_future();
  Ends ends;
  {
    // The closing brace destroys the handle, and that is the cancellation under test. The callback
    // must still come, or the wait below would hang.
    auto task = BackgroundTask<int>::with_callback(GetParam().start(seen), runtime, ends.callback());
    started.wait();
  }
  ends.wait();
  EXPECT_TRUE(seen->aborted);
  runtime.shutdown();
  EXPECT_EQ(ends.calls(), 1);
}

TEST_P(LongOperation, CancelledTaskLeavesCancelled) {
  Runtime runtime(2, 1);
  auto seen = std::make_shared<Seen>();
  auto started = seen->started.get_future();
  Ends ends;
  auto task = BackgroundTask<int>::with_callback(GetParam().start(seen), runtime, ends.callback());
  started.wait();
  task.cancel();
  ends.wait();
  ASSERT_TRUE(task.has_result());
  EXPECT_TRUE(task.take_result().is_cancelled());
  EXPECT_TRUE(seen->aborted);
}

// Two operations times two tests give four cases. The names become part of the test names, so they
// must be plain letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BackgroundTask, LongOperation,
                         testing::Values(LongWork{"Timer", &long_timer}, LongWork{"SocketRead", &stalled_read}),
                         [](const testing::TestParamInfo<LongWork>& info) { return std::string(info.param.name); });

// Work that swallows the cancellation and returns a value was still cancelled first.
asio::awaitable<int> swallowing(std::shared_ptr<Seen> seen) {
  try {
    co_await long_timer(seen);
  } catch (const asio::system_error&) {
  }
  co_return 3;
}

TEST(BackgroundTask, CancellationWinsOverAValueProducedAfterIt) {
  Runtime runtime(2, 1);
  auto seen = std::make_shared<Seen>();
  auto started = seen->started.get_future();
  Ends ends;
  auto task = BackgroundTask<int>::with_callback(swallowing(seen), runtime, ends.callback());
  started.wait();
  // The coroutine catches the abort and goes on to return 3, yet the slot must hold "cancelled"
  // because cancel came first.
  task.cancel();
  ends.wait();
  EXPECT_TRUE(task.take_result().is_cancelled());
}

TEST(BackgroundTask, ReplacingTheHandleCancelsTheOldTask) {
  Runtime runtime(2, 1);
  auto seen = std::make_shared<Seen>();
  auto started = seen->started.get_future();
  Ends old_ends;
  Ends new_ends;
  std::optional<BackgroundTask<int>> field = BackgroundTask<int>::with_callback(long_timer(seen), runtime, old_ends.callback());
  started.wait();
  // Assigning over the field drops the old handle. Both callbacks are awaited, so the old task's
  // abort and the new task's 9 are both settled before the checks.
  field = BackgroundTask<int>::with_callback(value_of(9), runtime, new_ends.callback());
  old_ends.wait();
  new_ends.wait();
  EXPECT_TRUE(seen->aborted);
  auto result = poll_task(field);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(finished_value(std::move(*result)), 9);
}

// Work that owns a resource and waits for an hour.
asio::awaitable<int> holding(std::shared_ptr<int> resource, std::shared_ptr<Seen> seen) {
  co_return co_await long_timer(seen) + *resource;
}

TEST(BackgroundTask, ATaskMayOutliveItsHandleAndTheRuntime) {
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> watch = resource;
  auto kept_seen = std::make_shared<Seen>();
  auto dropped_seen = std::make_shared<Seen>();
  Ends kept_ends;
  // Declared outside the inner block so that these two handles are still there when the runtime is
  // destroyed.
  std::optional<BackgroundTask<int>> kept;
  std::optional<BackgroundTask<int>> just_spawned;
  {
    Runtime runtime(2, 1);
    kept = BackgroundTask<int>::with_callback(holding(resource, kept_seen), runtime, kept_ends.callback());
    {
      auto dropped = BackgroundTask<int>::with_callback(holding(resource, dropped_seen), runtime, [] {});
      dropped_seen->started.get_future().wait();
    }
    kept_seen->started.get_future().wait();
    // Nothing waits for this one to start, so the runtime may end before its coroutine has run at
    // all.
    just_spawned = BackgroundTask<int>::with_callback(holding(resource, std::make_shared<Seen>()), runtime, [] {});
    // Drops the test's own reference; from here just the tasks keep the int alive, so `watch`
    // expires when they are released.
    resource.reset();
  }
  EXPECT_TRUE(watch.expired()) << "the runtime's end released what its tasks held";
  EXPECT_EQ(kept_ends.calls(), 0) << "an abandoned task does not end";
  EXPECT_FALSE(kept->has_result());
  // Cancelling and destroying a handle must still work with no runtime behind it.
  kept->cancel();
  kept.reset();
  just_spawned.reset();
}

using BackgroundTaskDeathTest = testing::Test;

TEST_F(BackgroundTaskDeathTest, TakingAnEmptySlotStopsTheProgram) {
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // from a bare fork, which suits statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1, 1);
        auto gate = std::make_shared<Gate>();
        auto task = BackgroundTask<int>::with_callback(blocked(runtime, gate), runtime, [] {});
        task.take_result();
      },
      "Check has_result before calling take_result");
}

// The co_return is not reached but makes this a coroutine. Without it the exception would leave
// the call itself, before any task existed.
asio::awaitable<int> throwing() {
  throw std::logic_error("unexpected");
  co_return 0;
}

TEST_F(BackgroundTaskDeathTest, AnExceptionEscapingTheWorkStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1, 1);
        Ends ends;
        auto task = BackgroundTask<int>::with_callback(throwing(), runtime, ends.callback());
        ends.wait();
      },
      "Background task failed: unexpected");
}

}  // namespace
