#include "update_app/tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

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

void start_check_task(shared::runtime::Runtime& runtime, update::UpdateSource source, std::string build_version,
                      bool just_updated, Sender<UpdateStatus> sender, gui::Repaint repaint) {
  asio::co_spawn(runtime.executor(),
                 check_task(std::move(source), std::move(build_version), just_updated, std::move(sender),
                            std::move(repaint)),
                 asio::detached);
}

void start_download_task(shared::runtime::Runtime& runtime, update::UpdateSource source, update::ProgressBar progress,
                         Sender<DownloadStatus> sender, gui::Repaint repaint) {
  asio::co_spawn(runtime.executor(),
                 download_task(std::move(source), std::move(progress), std::move(sender), std::move(repaint)),
                 asio::detached);
}

}  // namespace launcher::update_app
