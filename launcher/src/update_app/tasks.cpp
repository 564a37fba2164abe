#include "update_app/tasks.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <future>
#include <utility>

#include "runtime/runtime.hpp"

namespace launcher::update_app {

namespace update = ::launcher::launcher::update;

namespace {

asio::awaitable<void> check_task(update::UpdateSource source, std::string build_version, bool just_updated,
                                 Sender<UpdateStatus> sender, gui::Repaint repaint) {
  const UpdateStatus status = co_await update::check_for_update(std::move(source), std::move(build_version), just_updated);
  sender.send(status);
  repaint.request();
}

asio::awaitable<void> download_task(update::UpdateSource source, update::ProgressBar progress,
                                    Sender<DownloadStatus> sender, gui::Repaint repaint) {
  DownloadStatus status = co_await update::download_update(std::move(source), std::move(progress));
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
                      Sender<UpdateStatus> sender, gui::Repaint repaint) {
  tasks.spawn(check_task(std::move(source), std::move(build_version), just_updated, std::move(sender),
                         std::move(repaint)));
}

void start_download_task(TaskGroup& tasks, update::UpdateSource source, update::ProgressBar progress,
                         Sender<DownloadStatus> sender, gui::Repaint repaint) {
  tasks.spawn(download_task(std::move(source), std::move(progress), std::move(sender), std::move(repaint)));
}

}  // namespace launcher::update_app
