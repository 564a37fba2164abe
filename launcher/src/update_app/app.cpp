/*
 * Runs the updater window as a state machine polled by the GUI: background tasks put their results
 * into channels, and each frame takes at most one of them, updates two statuses and derives from
 * these what to draw. A check that finds a newer build creates the download channel and starts the
 * download; the finished package then goes to a replacement thread, which reports back through a
 * mutex-guarded slot. The statuses are touched by the GUI thread alone, so they need no lock.
 * Closing the window ends the program unless a flag, cleared by an up-to-date check or by the
 * button, lets start-up go on.
 */
#include "update_app/app.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <imgui.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "config/build_config.hpp"
#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "update_app/tasks.hpp"
#include "utils/fatal.hpp"
#include "utils/icon.hpp"

namespace launcher::update_app {

namespace update = ::launcher::self_update;

namespace {

// The same target string as in tasks.cpp, so task errors and replacement errors appear under one
// name in the log.
constexpr shared::logs::Target LOG{"launcher::update_app::app"};

// `text` broken into lines no wider than `width` at blanks (or anywhere,
// when a word alone is wider), without the blanks at the breaks.
std::vector<std::string> wrap_lines(const std::string& text, float width) {
  ImFont* font = ImGui::GetFont();
  // CalcWordWrapPositionA expects a scale relative to the font's native size, not a size in
  // pixels: 26 px text in a 13 px font gives 2.
  const float scale = ImGui::GetFontSize() / font->FontSize;
  std::vector<std::string> lines;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* line_end = font->CalcWordWrapPositionA(scale, p, end, width);
    // Without forced progress the loop would never end in a very narrow window. The bytes skipped
    // below have the form 10xxxxxx, UTF-8 continuation bytes, so a multi-byte character is not cut
    // in two.
    if (line_end <= p) {
      // Not even one character fits: take one whole character anyway.
      line_end = p + 1;
      while (line_end < end && (static_cast<unsigned char>(*line_end) & 0xC0) == 0x80) ++line_end;
    }
    // Trailing blanks would count in the measured width and push the centred line to the left.
    const char* shown_end = line_end;
    while (shown_end > p && shown_end[-1] == ' ') --shown_end;
    lines.emplace_back(p, shown_end);
    p = line_end;
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
  }
  return lines;
}

void centred_line(const std::string& line, float left, float width) {
  const float line_width = ImGui::CalcTextSize(line.c_str()).x;
  // A line wider than the area starts at its left edge rather than at a negative offset. With a
  // width of 280 and a line of 100, it starts 90 to the right of `left`.
  ImGui::SetCursorPosX(left + std::max(0.0f, (width - line_width) / 2));
  ImGui::TextUnformatted(line.c_str());
}

bool centred_button(const std::string& label) {
  // Must match the width ImGui gives the button, which is the label plus the frame padding on both
  // sides; otherwise it would sit off centre.
  const float width = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  const float available = ImGui::GetContentRegionAvail().x;
  if (width < available) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (available - width) / 2);
  return ImGui::Button(label.c_str());
}

// Keeps the state out of the window runner, so that `on_exit` can run once
// the window is gone.
class Borrowed final : public gui::FrameHandler {
 public:
  explicit Borrowed(UpdateApp& app) : app_(app) {}
  void frame() override { app_.frame(); }

 private:
  // A plain reference: the UpdateApp has to outlive this handler, which `run_update_window`
  // ensures by owning it outside the window call.
  UpdateApp& app_;
};

}  // namespace

UpdateServices real_services(update::UpdateSource source, std::string build_version, bool just_updated,
                             update::ReplaceOptions replace) {
  UpdateServices services;
  // The identifier the check saw published goes with the download (the
  // check has sent its status, and so left it, before the download starts).
  auto published = std::make_shared<std::string>();
  // The lambda shares the `published` string with the download lambda below, and copies its other
  // captures into each call, so the stored function stays intact.
  services.start_check = [source, build_version = std::move(build_version), just_updated, published](
                             TaskGroup& tasks, Sender<UpdateStatus> sender, gui::Repaint repaint) {
    start_check_task(tasks, source, build_version, just_updated, std::move(sender), std::move(repaint), published);
  };
  services.start_download = [source, published](TaskGroup& tasks, Sender<DownloadStatus> sender,
                                                update::ProgressBar progress, gui::Repaint repaint) {
    // The string is read here, when the download starts, not when the services are built; at that
    // earlier point it is still empty.
    start_download_task(tasks, source, std::move(progress), std::move(sender), std::move(repaint), *published);
  };
  services.replace_launcher = [replace = std::move(replace)](update::UpdatePackage package) {
    return update::replace_launcher(std::move(package), replace);
  };
  services.exit_program = [] {
    // `_Exit` runs no destructors or atexit handlers and need not flush stdio, so buffered output
    // is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  return services;
}

bool offers_proceed(std::chrono::steady_clock::duration running, std::uint64_t position, std::uint64_t length) {
  if (running >= PROCEED_AFTER) return true;
  // A position of zero would divide by zero below, and a length not above the position would wrap
  // the unsigned subtraction. A download whose length is reported as 0 therefore gets its button
  // from the time limit above alone.
  if (running < RATE_AFTER || position == 0 || length <= position) return false;
  // The time left at the rate so far, in the rate's own units.
  const double seconds = std::chrono::duration<double>(running).count();
  // For example, 10 MB of 300 MB after 10 s leaves 290 * 10 / 10 = 290 s, more than 180, so the
  // button is offered. With 190 MB in all it is exactly 180 s, which is not enough.
  const double left = static_cast<double>(length - position) * seconds / static_cast<double>(position);
  return left > std::chrono::duration<double>(LONG_DOWNLOAD).count();
}

UpdateView view_for(UpdateStatus update, DownloadStatus::Kind download) {
  using Kind = DownloadStatus::Kind;
  switch (update) {
    case UpdateStatus::Checking:
      return {.label = LangMessage::CheckingForUpdates{}};
    case UpdateStatus::NeedDownloading:
      switch (download) {
        case Kind::Downloading:
          return {.progress = true};
        case Kind::Downloaded:
          // Nothing from the table here: `advance` adds the launching text itself, as it depends
          // on the replacement and not on the statuses.
          return {};
        case Kind::DownloadFailed:
          return {.label = LangMessage::ErrorDownloadingUpdate{}, .button = true};
        case Kind::NoConnection:
          return {.label = LangMessage::NoConnectionToUpdateServer{}, .button = true};
        case Kind::ReadOnly:
          return {.label = LangMessage::ErrorReadOnly{}, .button = true};
      }
      return {};
    case UpdateStatus::UpToDate:
      return {};
    case UpdateStatus::CheckFailed:
      return {.label = LangMessage::ErrorCheckingForUpdates{}, .button = true};
    case UpdateStatus::NoConnection:
      return {.label = LangMessage::NoConnectionToUpdateServer{}, .button = true};
  }
  return {};
}

UpdateApp::UpdateApp(gui::WindowContext context, Lang lang, UpdateServices services)
    : context_(std::move(context)), services_(std::move(services)), lang_(lang) {}

struct UpdateApp::Replacement {
  // Guards `result`, which the replacement thread writes and the GUI thread polls. An empty
  // `result` means the replacement has not returned.
  std::mutex mutex;
  std::optional<shared::Result<void>> result;
};

UpdateApp::~UpdateApp() {
  // Destroying a joinable std::thread terminates the process. The join can block for as long as
  // the replacement still takes.
  if (replacement_thread_.joinable()) replacement_thread_.join();
}

std::unique_ptr<UpdateApp> UpdateApp::create(gui::WindowContext context, Lang lang, UpdateServices services) {
  std::unique_ptr<UpdateApp> self(new UpdateApp(std::move(context), lang, std::move(services)));
  try {
    self->runtime_ = std::make_unique<shared::runtime::Runtime>();
  } catch (const std::exception& e) {
    utils::fatal("Failed to create the asynchronous runtime", shared::Error::text(e.what()));
  }
  // The group needs the runtime, and the check needs the group, so this order is fixed. The
  // receiver is also in place before the first `advance`, which dereferences it without a test.
  self->tasks_ = std::make_unique<TaskGroup>(*self->runtime_);
  auto [sender, receiver] = unbounded_channel<UpdateStatus>();
  self->update_receiver_.emplace(std::move(receiver));
  self->services_.start_check(*self->tasks_, std::move(sender), self->context_.repaint());
  self->progress_bar_ = std::make_shared<app::GuiProgressBar>([repaint = self->context_.repaint()] { repaint.request(); });
  self->progress_bar_->set_unit({"MB", 1048576});
  return self;
}

UpdateView UpdateApp::advance() {
  // 1. The replacement, a frame after the package arrived. It waits for the
  // new copy to start, so it runs on a thread of its own while this window
  // keeps drawing "Launching...".
  if (download_status_.kind == DownloadStatus::Downloaded && download_status_.package) {
    replacement_ = std::make_shared<Replacement>();
    // The thread gets its own copies of the function, the slot and the repaint handle, and so uses
    // no member of this object.
    replacement_thread_ = std::thread([replace = services_.replace_launcher, slot = replacement_,
                                       package = std::move(*download_status_.package), repaint = context_.repaint()] {
      auto result = replace(package);
      {
        // The lock covers just the store and is released before the repaint request, so the frame
        // that follows finds the result.
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
      }
      repaint.request();
    });
    // Moving out of an optional leaves it engaged. Without the reset the next pass would start a
    // second replacement with an emptied package.
    download_status_.package.reset();
  }
  if (replacement_) {
    std::optional<shared::Result<void>> finished;
    {
      std::lock_guard lock(replacement_->mutex);
      finished = std::move(replacement_->result);
    }
    // Returns before step 2, so no message is taken while the replacement runs.
    if (!finished) return {.launching = true};
    replacement_.reset();
    // The result is already stored, so the thread has little left but its repaint request and the
    // join is short. It also leaves the thread object unjoinable, so the destructor does not join
    // again.
    replacement_thread_.join();
    auto& replaced = *finished;
    if (!replaced) {
      if (update::is_read_only_error(replaced.error())) {
        // No refusal of the player's rights: the folders it names are on two file systems.
        if (replaced.error().errno_value() == EXDEV) LOG.error("Error replacing launcher:\n{}", replaced.error().detailed());
        // Control goes on to step 3 in the same call, so the error text and its button appear in
        // this very frame.
        download_status_ = DownloadStatus::ReadOnly;
      } else {
        LOG.error("Error replacing launcher:\n{}", replaced.error().detailed());
        download_status_ = DownloadStatus::DownloadFailed;
      }
    }
  }

  // 2. At most one message.
  UpdateView view;
  bool launching = false;
  // Once this channel exists the update channel is no longer read; nothing is lost, because the
  // check sends a single status.
  if (download_receiver_) {
    if (auto status = download_receiver_->try_receive()) {
      if (status->kind == DownloadStatus::Downloaded) {
        // Covers just this frame. From the next one on, the replacement branch above keeps the
        // text up, so it shows without a gap.
        launching = true;
        // The replacement runs in the next frame; ask for it in case the
        // task's repaint brings only this one.
        context_.request_repaint();
      }
      if (status->kind != DownloadStatus::Downloading) download_status_ = std::move(*status);
    }
  } else if (auto status = update_receiver_->try_receive()) {
    switch (*status) {
      case UpdateStatus::NeedDownloading: {
        auto [sender, receiver] = unbounded_channel<DownloadStatus>();
        download_receiver_.emplace(std::move(receiver));
        // Taken before the timer task below starts, so that by the real clock each threshold has
        // been reached when its repaint arrives.
        download_started_ = services_.now();
        services_.start_download(*tasks_, std::move(sender), progress_bar_, context_.repaint());
        // A frame when the button is due, however quiet the download.
        tasks_->spawn([](gui::Repaint repaint) -> asio::awaitable<void> {
          // `repaint` is a parameter because the coroutine frame keeps parameters; a capture would
          // live in the temporary closure, which is gone before the first wait ends.
          asio::steady_timer timer(co_await asio::this_coro::executor);
          // Waits 2 s and then 18 s, giving frames at about 2 s and 20 s, the two moments when
          // `offers_proceed` can change its answer without any progress. Stopping the task group
          // aborts the wait by an exception, which ends the loop.
          for (auto wait : {std::chrono::steady_clock::duration(RATE_AFTER), std::chrono::steady_clock::duration(PROCEED_AFTER - RATE_AFTER)}) {
            timer.expires_after(wait);
            co_await timer.async_wait(asio::use_awaitable);
            repaint.request();
          }
        }(context_.repaint()));
        break;
      }
      case UpdateStatus::UpToDate:
        // Set before the close request, so that `on_exit` lets start-up go on.
        exit_on_close_ = false;
        context_.close();
        break;
      default:
        break;
    }
    if (*status != UpdateStatus::Checking) update_status_ = *status;
  }

  // 3. What the statuses show now.
  view = view_for(update_status_, download_status_.kind);
  view.launching = launching;
  if (view.progress && download_started_) {
    const auto state = progress_bar_->state();
    // Computed anew each frame, so an early offer can disappear again when the download speeds up.
    view.button = offers_proceed(services_.now() - *download_started_, state.position, state.length);
  }
  return view;
}

void UpdateApp::frame() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  // A panel that is the whole window: no frame of its own.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // ImGui does not display what follows `##`; the name serves as the window's ID. `End` has to be
  // called whatever `Begin` returns.
  ImGui::Begin("##update", nullptr, flags);
  ui();
  ImGui::End();
  ImGui::PopStyleVar(2);
}

void UpdateApp::ui() { draw(advance()); }

void UpdateApp::draw(const UpdateView& view) {
  last_view_ = view;
  // The block's height is known before it is drawn, so it is centred
  // vertically from its first frame on.
  const float width = ImGui::GetContentRegionAvail().x;
  // Read once, since `centred_line` sets an absolute cursor position for each line.
  const float left = ImGui::GetCursorPosX();
  std::vector<std::string> lines;
  if (view.launching) lines = wrap_lines(LangMessage::Launching{}.to_string(lang_), width);
  if (view.label) {
    auto label = wrap_lines(view.label->to_string(lang_), width);
    lines.insert(lines.end(), label.begin(), label.end());
  }
  const float line = ImGui::GetTextLineHeight();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  float height = 0;
  int items = static_cast<int>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) height += line;
  if (view.progress) {
    const bool labelled = progress_bar_->state().message.has_value();
    // A bar with a message counts as two items, so the spacing between bar and text enters the sum
    // too.
    height += ImGui::GetFrameHeight() + (labelled ? line : 0);
    items += labelled ? 2 : 1;
  }
  if (view.button) {
    height += ImGui::GetFrameHeight();
    ++items;
  }
  // Spacing falls between items, one fewer than their number. Two lines of 13, a button of 19 and
  // a spacing of 4 give 26 + 19 + 2 * 4 = 53; with 133 available the block starts 40 down.
  if (items > 1) height += spacing * static_cast<float>(items - 1);
  const float available = ImGui::GetContentRegionAvail().y;
  if (height < available) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (available - height) / 2);

  for (const auto& text : lines) centred_line(text, left, width);
  if (view.progress) progress_bar_->render(lang_);
  if (view.button) render_close_button();
}

void UpdateApp::render_close_button() {
  if (centred_button(LangMessage::ProceedToLauncher{}.to_string(lang_))) proceed();
}

void UpdateApp::proceed() {
  exit_on_close_ = false;
  // A download still running is not wanted any more.
  if (update_status_ == UpdateStatus::NeedDownloading && download_status_.kind == DownloadStatus::Downloading) {
    // Runs on the GUI thread and blocks it until the tasks end, up to the default limit for each.
    // The timer task is cancelled along with the download.
    tasks_->stop();
  }
  context_.close();
}

void UpdateApp::on_exit() {
  if (exit_on_close_) services_.exit_program();
}

shared::Result<void> run_update_window(Lang lang, UpdateServices services, std::shared_ptr<gui::RaiseRequests> raise) {
  gui::WindowOptions options{.title = std::string(build_config::display_name) + " Updater", .width = 300, .height = 150};
  options.raise = std::move(raise);
  options = utils::add_icon(std::move(options));
  // Declared outside the factory so that it outlives the window and its handler, and `on_exit` can
  // still be called on it.
  std::unique_ptr<UpdateApp> app;
  auto closed = gui::run_window(options, [&](gui::WindowContext context)
                                             -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
    // Moves `services` out of the parameter, so the factory can serve one call only.
    app = UpdateApp::create(std::move(context), lang, std::move(services));
    return std::unique_ptr<gui::FrameHandler>(std::make_unique<Borrowed>(*app));
  });
  // A window error goes to the caller without `on_exit`, so the program is not ended here.
  if (!closed) return closed;
  if (app) app->on_exit();
  return {};
}

}  // namespace launcher::update_app
