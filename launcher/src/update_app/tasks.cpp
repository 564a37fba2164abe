#include "update_app/tasks.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include <exception>
#include <future>
#include <utility>

#include "logs.hpp"
#include "runtime/runtime.hpp"

namespace launcher::update_app {

namespace update = ::launcher::self_update;

namespace {

constexpr shared::logs::Target LOG{"launcher::update_app::app"};

// An exception out of a task's work, logged unless it is the cancellation
// of a window that is going (which a race of two operations reports as
// both failing).
void log_exception(std::string_view what, std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const asio::multiple_exceptions& e) {
    log_exception(what, e.first_exception());
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    LOG.error("{}\n{}", what, e.what());
  } catch (const std::exception& e) {
    LOG.error("{}\n{}", what, e.what());
  } catch (...) {
    LOG.error("{}\nunknown exception", what);
  }
}

// Each task sends exactly one status however its work ends, an exception
// (a cancellation included) as a failure.
asio::awaitable<void> check_task(update::UpdateSource source, std::string build_version, bool just_updated,
                                 std::shared_ptr<std::string> published, Sender<UpdateStatus> sender,
                                 gui::Repaint repaint) {
  UpdateStatus status = UpdateStatus::CheckFailed;
  try {
    status = co_await update::check_for_update(std::move(source), std::move(build_version), just_updated,
                                               std::move(published));
  } catch (...) {
    log_exception("Error checking for updates:", std::current_exception());
  }
  sender.send(status);
  repaint.request();
}

asio::awaitable<void> download_task(update::UpdateSource source, update::ProgressBar progress, std::string version,
                                    Sender<DownloadStatus> sender, gui::Repaint repaint) {
  DownloadStatus status(DownloadStatus::DownloadFailed);
  try {
    status = co_await update::download_update(std::move(source), std::move(progress), std::move(version));
  } catch (...) {
    log_exception("Unknown error downloading update:", std::current_exception());
  }
  sender.send(std::move(status));
  repaint.request();
}

}  // namespace

// One spawned task: its strand (the task's end and its cancellation both
// run there, never at the same time as the task), its cancellation signal
// and its end.
struct TaskGroup::Running {
  explicit Running(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool finished = false;  // on the strand
  std::promise<void> ended;
};

TaskGroup::TaskGroup(shared::runtime::Runtime& runtime) : runtime_(runtime) {}

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto running = std::make_shared<Running>(runtime_.executor());
  auto on_end = [running](std::exception_ptr) {
    running->finished = true;
    running->signal.slot().clear();  // nothing left to cancel
    running->ended.set_value();
  };
  asio::co_spawn(running->strand, std::move(task), asio::bind_cancellation_slot(running->signal.slot(), on_end));
  running_.push_back(std::move(running));
}

void TaskGroup::stop(std::chrono::milliseconds limit) {
  for (const auto& running : running_) {
    asio::post(running->strand, [running] {
      if (!running->finished) running->signal.emit(asio::cancellation_type::terminal);
    });
  }
  for (const auto& running : running_) running->ended.get_future().wait_for(limit);
  running_.clear();
}

void start_check_task(TaskGroup& tasks, update::UpdateSource source, std::string build_version, bool just_updated,
                      Sender<UpdateStatus> sender, gui::Repaint repaint, std::shared_ptr<std::string> published) {
  tasks.spawn(check_task(std::move(source), std::move(build_version), just_updated, std::move(published),
                         std::move(sender), std::move(repaint)));
}

void start_download_task(TaskGroup& tasks, update::UpdateSource source, update::ProgressBar progress,
                         Sender<DownloadStatus> sender, gui::Repaint repaint, std::string version) {
  tasks.spawn(download_task(std::move(source), std::move(progress), std::move(version), std::move(sender),
                            std::move(repaint)));
}

}  // namespace launcher::update_app
