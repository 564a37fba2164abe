// Bounded sets of concurrent tasks driven inside one asynchronous operation.
//
// `TaskSet` runs coroutines next to the one that owns it and hands their
// results back one at a time, in completion order. Destroying the set (the
// owner returns, fails or is itself cancelled) cancels every task still
// running, at its current wait point; results not yet taken are dropped.
//
// `run_tasks_with_progress` runs a sequence of tasks with at most `limit` in
// flight, one progress step per finished task:
//   auto hash = [blocking](const fs::path& p) { return files::hash_file(blocking, p); };
//   auto tasks = std::views::transform(paths, hash);   // created lazily, one per free slot
//   auto digests = co_await progress::run_tasks_with_progress(bar, tasks, 8);
//
// Heavy to compile (Asio channels): include it only where it is used.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "progress_steps.hpp"

namespace shared::progress {

// The executor below the strands `executor` runs on (the runtime's pool, for
// a task on a strand of its own). Asio's `target` does not check the type
// itself.
inline asio::any_io_executor without_strands(asio::any_io_executor executor) {
  using Strand = asio::strand<asio::any_io_executor>;
  while (executor.target_type() == typeid(Strand)) {
    asio::any_io_executor inner = executor.target<Strand>()->get_inner_executor();
    executor = std::move(inner);
  }
  return executor;
}

// Where the tasks of a `TaskSet` run.
enum class TaskPlace {
  // Each on a strand of its own over the pool below the owner's executor:
  // side by side with each other and with the owner (tasks that compute).
  OwnStrands,
  // On the owner's strand (or, when the owner runs on none, on one strand
  // they share), one at a time with the owner: for tasks that only wait
  // (their work runs elsewhere), so that handing a result to the owner or
  // starting the next task wakes no other thread.
  OwnersStrand,
};

// Tasks of type `asio::awaitable<R>` running concurrently, where `place`
// says. Only the owner calls the members.
template <class R>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor, TaskPlace place = TaskPlace::OwnStrands)
      : executor_(std::move(executor)),
        pool_(without_strands(executor_)),
        channel_(std::make_shared<Channel>(executor_, std::numeric_limits<std::size_t>::max())) {
    if (place == TaskPlace::OwnersStrand) {
      if (executor_.target_type() == typeid(Strand)) {
        shared_strand_.emplace(*executor_.target<Strand>());
      } else {
        shared_strand_.emplace(asio::make_strand(pool_));
      }
    }
  }
  ~TaskSet() { abandon(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task`; its result (or exception) comes back through `next`.
  void spawn(asio::awaitable<R> task) {
    auto child = std::make_shared<Child>(shared_strand_ ? *shared_strand_ : asio::make_strand(pool_));
    const std::uint64_t id = next_id_++;
    auto body = run_child(channel_, id, std::move(task));
    auto on_end = [child](std::exception_ptr) { child->ended = true; };
    asio::co_spawn(child->strand, std::move(body), asio::bind_cancellation_slot(child->signal.slot(), std::move(on_end)));
    live_.emplace(id, std::move(child));
  }

  // Tasks started and not yet taken by `next`.
  std::size_t size() const { return live_.size(); }
  bool empty() const { return live_.empty(); }

  // The result of the next task to complete, or its exception rethrown.
  // Only when `!empty()`. A cancelled wait throws operation_aborted, as every
  // other cancelled operation of the runtime does (the channel's own code
  // would otherwise reach the task's owner as a failure).
  asio::awaitable<R> next() {
    Done done;
    try {
      done = co_await channel_->async_receive(asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::experimental::error::channel_cancelled) {
        throw asio::system_error(asio::error::operation_aborted);
      }
      throw;
    }
    live_.erase(done.id);
    if (done.error) std::rethrow_exception(done.error);
    co_return std::move(*done.value);
  }

  // Cancels every task still running and drops results not yet taken.
  void abandon() {
    for (auto& entry : live_) {
      auto child = entry.second;
      auto cancel = [child] {
        if (!child->ended) child->signal.emit(asio::cancellation_type::terminal);
      };
      asio::post(child->strand, std::move(cancel));
    }
    live_.clear();
    channel_->close();
  }

 private:
  using Strand = asio::strand<asio::any_io_executor>;
  struct Done {
    std::uint64_t id = 0;
    std::optional<R> value;
    std::exception_ptr error;
  };
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Done)>;

  // Lives until the task's coroutine has ended and no cancellation is pending:
  // the signal must outlive the coroutine it is bound to.
  struct Child {
    explicit Child(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool ended = false;  // on the strand only
  };

  static asio::awaitable<void> run_child(std::shared_ptr<Channel> channel, std::uint64_t id, asio::awaitable<R> task) {
    Done done;
    done.id = id;
    try {
      done.value.emplace(co_await std::move(task));
    } catch (...) {
      done.error = std::current_exception();
    }
    channel->try_send(asio::error_code{}, std::move(done));  // fails only once the owner has gone
  }

  asio::any_io_executor executor_;
  asio::any_io_executor pool_;
  std::shared_ptr<Channel> channel_;
  std::optional<Strand> shared_strand_;  // TaskPlace::OwnersStrand
  std::unordered_map<std::uint64_t, std::shared_ptr<Child>> live_;
  std::uint64_t next_id_ = 0;
};

// The success type T of a task `asio::awaitable<Result<T>>`.
template <class Task>
struct task_value;
template <class T, class Executor>
struct task_value<asio::awaitable<Result<T>, Executor>> {
  using type = T;
};
template <class Task>
using task_value_t = typename task_value<std::remove_cvref_t<Task>>::type;

// `task`, with its result paired with `index`.
template <class T>
asio::awaitable<std::pair<std::size_t, Result<T>>> create_indexed_task(std::size_t index,
                                                                       asio::awaitable<Result<T>> task) {
  std::pair<std::size_t, Result<T>> indexed(index, co_await std::move(task));
  co_return indexed;
}

namespace detail {

// What the workers of one run share, under `mutex`.
template <class Tasks>
struct TaskRun {
  using T = task_value_t<std::ranges::range_value_t<Tasks>>;

  TaskRun(Tasks t, ProgressSteps p) : tasks(std::move(t)), next(std::ranges::begin(tasks)), progress(std::move(p)) {}

  std::mutex mutex;
  Tasks tasks;
  std::ranges::iterator_t<Tasks> next;
  std::size_t next_index = 0;
  std::vector<std::pair<std::size_t, T>> done;
  std::optional<Error> failure;
  // A failure was seen or the run was dropped: no task is taken and no
  // progress call made any more.
  bool over = false;
  ProgressSteps progress;
};

// Takes the next task of the run while there is one, awaits it and records
// its value, one progress step each. Ends at the first failure (kept for the
// owner) or when the run is over.
template <class Tasks>
asio::awaitable<bool> run_worker(std::shared_ptr<TaskRun<Tasks>> run) {
  using T = typename TaskRun<Tasks>::T;
  for (;;) {
    std::optional<asio::awaitable<std::pair<std::size_t, Result<T>>>> task;
    {
      std::lock_guard lock(run->mutex);
      if (!run->over && run->next != std::ranges::end(run->tasks)) {
        task.emplace(create_indexed_task<T>(run->next_index++, std::ranges::iter_move(run->next)));
        ++run->next;
      }
    }
    if (!task) break;
    std::pair<std::size_t, Result<T>> completed = co_await std::move(*task);
    std::lock_guard lock(run->mutex);
    if (run->over) break;
    if (!completed.second) {
      run->over = true;
      run->failure.emplace(std::move(completed.second.error()));
      break;
    }
    run->progress.inc(1);
    run->done.emplace_back(completed.first, std::move(*completed.second));
  }
  co_return true;
}

// Ends the run when the owner leaves, whichever way.
template <class Tasks>
struct EndRun {
  std::shared_ptr<TaskRun<Tasks>> run;
  ~EndRun() {
    std::lock_guard lock(run->mutex);
    run->over = true;
  }
};

}  // namespace detail

// Runs the not-yet-started tasks of `tasks` (a sized range of
// `asio::awaitable<Result<T>>`, taken in order, one at a time as slots free)
// with at most `limit` in flight. Gives the values in the order of the tasks,
// or the first failure to complete, unchanged; the other tasks are then
// abandoned. Progress: `set_length` with the count first, `inc(1)` per
// success, `finish` once at the end, failed or not; nothing more when the run
// is dropped.
//
// Each slot is a worker that takes the next task itself when its own ends,
// so the tasks follow each other without waiting for this coroutine.
template <std::ranges::input_range Tasks>
  requires std::ranges::sized_range<Tasks>
asio::awaitable<Result<std::vector<task_value_t<std::ranges::range_value_t<Tasks>>>>> run_tasks_with_progress(
    ProgressSteps progress, Tasks tasks, std::size_t limit) {
  using T = task_value_t<std::ranges::range_value_t<Tasks>>;
  const std::size_t count = std::ranges::size(tasks);
  progress.set_length(static_cast<std::uint64_t>(count));
  auto run = std::make_shared<detail::TaskRun<Tasks>>(std::move(tasks), progress);
  run->done.reserve(count);

  detail::EndRun<Tasks> end_run{run};  // declared before the workers: they are cancelled first
  TaskSet<bool> workers(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < std::min(std::max<std::size_t>(limit, 1), count); ++i) workers.spawn(detail::run_worker(run));
  while (!workers.empty()) {
    co_await workers.next();
    std::unique_lock lock(run->mutex);
    if (run->failure) {
      progress.finish();
      co_return fail(std::move(*run->failure));
    }
  }
  progress.finish();

  std::vector<std::pair<std::size_t, T>> done = std::move(run->done);
  std::ranges::sort(done, {}, &std::pair<std::size_t, T>::first);
  std::vector<T> values;
  values.reserve(done.size());
  for (auto& pair : done) values.push_back(std::move(pair.second));
  co_return values;
}

}  // namespace shared::progress
