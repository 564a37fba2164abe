// The program's entry point: prepares the process, opens the log, reads the
// command line and the configuration, then runs the windows.
#include <chrono>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/already_running.hpp"
#include "app/launcher_app.hpp"
#include "cli.hpp"
#include "build_version.hpp"
#include "config/build_config.hpp"
#include "config/runtime_config.hpp"
#include "http/client.hpp"
#include "lang.hpp"
#include "java/download.hpp"
#include "self_update/bundle.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "platform/environment.hpp"
#include "platform/local_socket.hpp"
#include "platform/system.hpp"
#include "update_app/app.hpp"
#include "utils/directories.hpp"
#include "utils/utf8.hpp"
#include "utils/fatal.hpp"
#include "version/leftovers.hpp"
#include "utils/sigint.hpp"
#include "utils/single_launcher.hpp"

namespace {

namespace update = launcher::self_update;
constexpr shared::logs::Target UPDATE_LOG{"launcher::update_app::app"};
constexpr shared::logs::Target START_LOG{"launcher"};

// A copy started by an update does not check for updates again in this
// start; its children (the game) inherit neither the mark nor the folder its
// updater named.
struct UpdatedStart {
  bool just_updated = false;
  std::optional<std::string> named_work_dir;
};
UpdatedStart take_just_updated_mark(const shared::platform::Environment& env) {
  UpdatedStart start{env.get(std::string(update::JUST_UPDATED_VARIABLE)) == "1",
                     env.get(std::string(update::WORK_DIR_VARIABLE))};
  ::unsetenv(std::string(update::JUST_UPDATED_VARIABLE).c_str());
  ::unsetenv(std::string(update::WORK_DIR_VARIABLE).c_str());
  return start;
}

// The end of a start made by an update: the program that waits for this copy
// learns that it has started, and the bundle it replaced goes (both in the
// folder its updater works in).
void finish_updated_start(const shared::Result<std::filesystem::path>& marks_dir) {
  if (!marks_dir) {
    UPDATE_LOG.error("Failed to finish the start of the new launcher:\n{}", marks_dir.error().detailed());
    return;
  }
  if (auto finished = update::finish_start(*marks_dir, launcher::build_config::version); !finished) {
    UPDATE_LOG.error("Failed to finish the start of the new launcher:\n{}", finished.error().detailed());
  }
}

// The folder the self-update works in, beside the installed bundle (taken
// once, before any swap moves the running program's files).
shared::Result<std::filesystem::path> update_work_dir(const shared::platform::Environment& env) {
  auto executable = shared::platform::current_executable();
  if (!executable) return launcher::utils::get_temp_dir(env);
  return update::work_dir(*executable, [&env] { return launcher::utils::get_temp_dir(env); });
}

// The update window, unless the program was started by the build tool (a
// build without an update server shows the check's failure with the button
// that goes on to the launcher). Returns when start-up goes on to the
// main window; an update or closing the window ends the program instead.
// A start not made by an update first puts back the bundle of an update
// whose new program never finished its start.
void run_update(const shared::platform::Environment& env, const shared::Result<std::filesystem::path>& work_dir,
                const shared::Result<std::filesystem::path>& marks_dir, const launcher::config::Config& config,
                std::vector<std::string> args, bool just_updated, launcher::utils::LauncherClaim& claim,
                const std::shared_ptr<launcher::gui::RaiseRequests>& raise) {
  if (auto skip = env.get("BRELVIX_SKIP_UPDATE"); skip && shared::utils::is_valid_utf8(*skip)) {
    UPDATE_LOG.info("Skipping auto update: started by the build tool (BRELVIX_SKIP_UPDATE is set)");
    return;
  }
  auto source = update::build_update_source(shared::http::ProxySettings::from_environment(::getenv),
                                            [work_dir] { return work_dir; });
  auto replace = update::default_replace_options([work_dir] { return work_dir; },
                                                 std::move(args),
                                                 std::string(launcher::build_config::update_public_key));
  replace.running_version = std::string(launcher::build_config::version);
  // The copy started next is handed the claim on the data folder; this
  // program answers again when that copy does not start.
  replace.hand_over_claim = [&claim] {
    claim.pause();
    return claim.descriptors();
  };
  replace.resume_claim = [&claim] { claim.resume(); };
  if (!just_updated) {
    if (auto restored = update::restore_unfinished_update(replace); !restored) {
      UPDATE_LOG.error("Failed to put the previous launcher back:\n{}", restored.error().detailed());
    }
  }
  auto services = launcher::update_app::real_services(std::move(source), std::string(launcher::build_config::version),
                                                      just_updated, std::move(replace));
  // A copy made by an update that is closed by the window's controls has
  // started as far as anyone asked it to.
  if (just_updated) {
    services.exit_program = [&marks_dir, exit = std::move(services.exit_program)] {
      finish_updated_start(marks_dir);
      exit();
    };
  }
  // A copy made by an update has not started until its main window is
  // drawn: until then a second start is told "not ready" (and ends it when
  // it hangs there), so its update window takes no show requests.
  auto closed = launcher::update_app::run_update_window(config.lang, std::move(services),
                                                        just_updated ? nullptr : raise);
  if (!closed) launcher::utils::fatal(closed.error());
}

// A second launcher on a data folder or a launcher folder (`what`) asks the
// one that runs there to show itself, and ends without writing anything;
// when that one does not answer, it tells the player that the launcher is
// already running.
[[noreturn]] void another_launcher_runs(launcher::utils::HolderAnswer::Kind answer, std::string_view what) {
  if (answer == launcher::utils::HolderAnswer::Kind::Shown) {
    START_LOG.info("The launcher already runs on this {}: asked it to show its window", what);
  } else {
    START_LOG.error("The launcher already runs on this {} and does not answer", what);
    if (auto shown = launcher::app::show_already_running(); !shown) {
      START_LOG.error("{}\n{}", launcher::app::already_running_text(), shown.error().detailed());
    }
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

// A file the start cannot do without (`what`: a folder's lock file, the log)
// that cannot be opened at all (a link there, a file another user left that
// this one may not even read): the player is told which file and why before
// the program stops.
[[noreturn]] void cannot_open(const shared::Error& error, const std::filesystem::path& file, std::string_view what,
                              const launcher::lang::LangMessage& message) {
  const std::string reason = error.errno_value() != 0 ? std::strerror(error.errno_value()) : error.to_string();
  const std::string line = fmt::format("Cannot open the {} {}: {}", what, file.string(), reason);
  // Without a log (the one that could not be opened), standard error alone.
  if (shared::logs::installed()) START_LOG.error("{}", line);
  else std::fprintf(stderr, "ERROR - %s\n", line.c_str());
  launcher::utils::fatal(message, file, error);
}

[[noreturn]] void cannot_claim(const shared::Error& error, const std::filesystem::path& folder) {
  cannot_open(error, folder / launcher::utils::LOCK_FILE_NAME, "lock file",
              launcher::lang::LangMessage::LockFileUnusable{});
}

// Takes the claim on the data folder (the one handed over by the program
// that started this one, when it did), or hands over to the launcher that
// holds it: one still on its way to its window is waited for, and ended
// when it has not got there within the start limit.
// A wait longer than a moment shows that the launcher is starting.
// Runs `wait` (a wait for the launcher that holds `folder`) on a thread of
// its own; when it lasts longer than a moment, the player is told meanwhile
// that the launcher is starting.
template <class Wait>
auto while_telling_that_it_starts(std::string_view folder, Wait wait) {
  using namespace std::chrono_literals;
  launcher::app::MessageWhile starting;
  auto waiting = std::async(std::launch::async, [&] {
    auto result = wait();
    starting.end();
    return result;
  });
  if (waiting.wait_for(1500ms) == std::future_status::timeout) {
    START_LOG.info("Waiting for the launcher that runs on this {}: showing that the launcher is starting", folder);
    if (auto shown = starting.show(launcher::app::launcher_starting_text(), 360); !shown) {
      START_LOG.error("Failed to show that the launcher is starting:\n{}", shown.error().detailed());
    }
  }
  return waiting.get();
}

launcher::utils::LauncherClaim claim_data_folder(const std::filesystem::path& data_dir,
                                                  std::shared_ptr<launcher::gui::RaiseRequests> raise,
                                                  shared::platform::InheritedDescriptors* inherited = nullptr) {
  auto claim = while_telling_that_it_starts("data folder", [&] {
    return launcher::utils::take_or_wait(data_dir, std::move(raise), inherited, {.start_limit = update::START_LIMIT});
  });
  if (!claim) cannot_claim(claim.error(), data_dir);
  if (auto* answer = std::get_if<launcher::utils::HolderAnswer::Kind>(&*claim)) {
    another_launcher_runs(*answer, "data folder");
  }
  return std::move(std::get<launcher::utils::LauncherClaim>(*claim));
}

// The claim's descriptors a program started by the self-update was given.
shared::platform::InheritedDescriptors take_inherited_claim(const shared::platform::Environment& env) {
  auto text = env.get(std::string(update::CLAIM_FDS_VARIABLE));
  ::unsetenv(std::string(update::CLAIM_FDS_VARIABLE).c_str());
  return shared::platform::InheritedDescriptors::parse(text.value_or(""));
}

// Adds the launcher folder to the claim, before anything in it is read, or
// hands over to the launcher that holds it (whatever its data folder): one
// still on its way to its window is waited for as on the data folder.
void claim_launcher_folder(launcher::utils::LauncherClaim& claim, const std::filesystem::path& launcher_dir,
                           shared::platform::InheritedDescriptors* inherited) {
  auto answer = while_telling_that_it_starts("launcher folder", [&] {
    return launcher::utils::add_launcher_folder_or_wait(claim, launcher_dir, inherited,
                                                       {.start_limit = update::START_LIMIT});
  });
  if (!answer) cannot_claim(answer.error(), launcher_dir);
  if (*answer) another_launcher_runs(**answer, "launcher folder");
}

// What relative and "~/" folder settings of config.json are taken against:
// the folder the launcher was started from, and the home folder.
launcher::config::PathBase folder_setting_base(const shared::platform::Environment& env) {
  launcher::config::PathBase base;
  std::error_code ec;
  base.working_directory = std::filesystem::current_path(ec);  // empty when it is gone
  if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') base.home_directory = *home;
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  // libarchive needs a UTF-8 character type to write non-ASCII names.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  shared::platform::ProcessEnvironment env;
  // Started by a launcher that stops, to show why.
  if (auto stop = env.get(std::string(launcher::app::STOP_MESSAGE_VARIABLE))) {
    return launcher::app::show_stop_message(std::move(*stop));
  }
  // From here on, every stop is shown to the player.
  launcher::utils::tell_stops_by(&launcher::app::tell_stop_in_a_window);
  ::unsetenv("DYLD_FALLBACK_LIBRARY_PATH");
  shared::platform::ignore_sigpipe();
  launcher::utils::set_sigint_handler();

  auto data_dir = launcher::utils::get_data_dir(env);
  if (!data_dir) launcher::utils::fatal(data_dir.error());
  auto logs_dir = shared::paths::get_logs_dir(*data_dir);
  if (!logs_dir) {
    launcher::utils::fatal(launcher::lang::LangMessage::FolderUnusable{}, *data_dir / "logs", logs_dir.error());
  }
  auto filter = shared::logs::Filter::parse(env.get("SPDLOG_LEVEL").value_or(""));
  if (auto r = shared::logs::setup_logger(*logs_dir, std::move(filter)); !r) {
    cannot_open(r.error(), *logs_dir / shared::logs::LOG_FILE_NAME, "log file",
                launcher::lang::LangMessage::LogFileUnusable{});
  }
  auto raise = std::make_shared<launcher::gui::RaiseRequests>();
  auto inherited = take_inherited_claim(env);
  auto claim = claim_data_folder(*data_dir, raise, &inherited);

  auto command_line = launcher::parse_command_line(argc, argv);
  auto config = launcher::config::Config::load(*data_dir, folder_setting_base(env));
  claim_launcher_folder(claim, config.get_launcher_dir(), &inherited);

  const auto updated_start = take_just_updated_mark(env);
  const bool just_updated = updated_start.just_updated;
  inherited = {};  // whatever of the handed-over claim was not adopted
  const auto work_dir = update_work_dir(env);
  // Where the updater that started this copy waits for its mark.
  const auto marks_dir = just_updated ? update::start_marks_dir(updated_start.named_work_dir, work_dir,
                                                                launcher::build_config::version,
                                                                [&env] { return launcher::utils::get_temp_dir(env); })
                                      : work_dir;
  run_update(env, work_dir, marks_dir, config, std::vector<std::string>(argv + 1, argv + argc), just_updated, claim,
             raise);
  // An update that could not start its copy goes on here, with the claim
  // it kept all along.
  claim.resume();
  // What a killed launcher left in the launcher folder: no other launcher
  // writes there while this one holds it. Only the quick part before the
  // window; deleted instances' folders go once it is up.
  launcher::version::LeftoverRemoval removal;
  std::vector<std::filesystem::path> deleted_instances;
  const auto temp_dir = launcher::utils::get_temp_dir(env);
  if (auto launcher_dir = config.try_get_launcher_dir()) {
    launcher::version::remove_launcher_leftovers(*launcher_dir);
    deleted_instances = launcher::version::deleted_instance_leftovers(*launcher_dir, temp_dir ? *temp_dir : std::filesystem::path());
  }
  // Archives of killed Java downloads, whatever their version (held ones are being received).
  if (temp_dir) shared::java::remove_archive_leftovers(*temp_dir / shared::java::TEMP_DIR_NAME);
  // The assets folder may be another launcher folder's too: swept only when
  // no other launcher uses it, and held (shared) from here on.
  std::optional<shared::platform::FileLock> assets_claim;
  if (auto assets_dir = config.try_get_assets_dir()) assets_claim = launcher::version::claim_assets_dir(*assets_dir);

  std::function<void()> shown = [&marks_dir, just_updated, &removal, &deleted_instances] {
    if (just_updated) finish_updated_start(marks_dir);
    removal.start(std::move(deleted_instances));
  };
  auto status = launcher::app::run_gui(std::move(config), command_line.launch, env, std::move(shown), raise);
  if (!status) launcher::utils::fatal(status.error());
  return 0;
}
