// The program's entry point: prepares the process, opens the log, reads the
// command line and the configuration, then runs the windows.
#include <clocale>
#include <cstdlib>

#include <string>
#include <vector>

#include "app/launcher_app.hpp"
#include "cli.hpp"
#include "build_version.hpp"
#include "config/build_config.hpp"
#include "config/runtime_config.hpp"
#include "http/client.hpp"
#include "self_update/update.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "platform/environment.hpp"
#include "platform/system.hpp"
#include "update_app/app.hpp"
#include "utils/directories.hpp"
#include "utils/utf8.hpp"
#include "utils/fatal.hpp"
#include "utils/sigint.hpp"

namespace {

namespace update = launcher::self_update;
constexpr shared::logs::Target UPDATE_LOG{"launcher::update_app::app"};

// The update window, unless the program was started by the build tool (a
// build without an update server shows the check's failure with the button
// that goes on to the launcher). Returns when start-up goes on to the
// main window; an update or closing the window ends the program instead.
// A copy started by an update then removes the bundle it replaced.
void run_update(const shared::platform::Environment& env, const launcher::config::Config& config,
                std::vector<std::string> args) {
  // A copy started by an update does not update again in this start; its
  // children (the game) do not inherit the mark.
  const bool just_updated = env.get(std::string(update::JUST_UPDATED_VARIABLE)) == "1";
  ::unsetenv(std::string(update::JUST_UPDATED_VARIABLE).c_str());
  if (just_updated) {
    if (auto temp_dir = launcher::utils::get_temp_dir(env)) update::mark_started(*temp_dir);
  }
  auto started = [&env, just_updated] {
    if (!just_updated) return;
    auto temp_dir = launcher::utils::get_temp_dir(env);
    shared::Result<bool> removed = temp_dir ? update::remove_backup(*temp_dir) : shared::fail(temp_dir.error());
    if (!removed) UPDATE_LOG.error("Failed to remove the previous launcher:\n{}", removed.error().detailed());
  };

  if (auto skip = env.get("BRELVIX_SKIP_UPDATE"); skip && shared::utils::is_valid_utf8(*skip)) {
    UPDATE_LOG.info("Skipping auto update: started by the build tool (BRELVIX_SKIP_UPDATE is set)");
    started();
    return;
  }
  auto source = update::build_update_source(shared::http::ProxySettings::from_environment(::getenv),
                                            [&env] { return launcher::utils::get_temp_dir(env); });
  auto replace = update::default_replace_options([&env] { return launcher::utils::get_temp_dir(env); },
                                                 std::move(args),
                                                 std::string(launcher::build_config::update_public_key));
  auto services = launcher::update_app::real_services(std::move(source), std::string(launcher::build_config::version),
                                                      just_updated, std::move(replace));
  auto closed = launcher::update_app::run_update_window(config.lang, std::move(services));
  if (!closed) launcher::utils::fatal(closed.error());
  started();
}

}  // namespace

int main(int argc, char** argv) {
  // libarchive needs a UTF-8 character type to write non-ASCII names.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::unsetenv("DYLD_FALLBACK_LIBRARY_PATH");
  shared::platform::ignore_sigpipe();
  launcher::utils::set_sigint_handler();

  shared::platform::ProcessEnvironment env;
  auto data_dir = launcher::utils::get_data_dir(env);
  if (!data_dir) launcher::utils::fatal(data_dir.error());
  auto logs_dir = shared::paths::get_logs_dir(*data_dir);
  if (!logs_dir) launcher::utils::fatal(logs_dir.error());
  auto filter = shared::logs::Filter::parse(env.get("SPDLOG_LEVEL").value_or(""));
  if (auto r = shared::logs::setup_logger(*logs_dir, std::move(filter)); !r) launcher::utils::fatal(r.error());

  auto command_line = launcher::parse_command_line(argc, argv);
  auto config = launcher::config::Config::load(*data_dir);

  run_update(env, config, std::vector<std::string>(argv + 1, argv + argc));

  auto status = launcher::app::run_gui(std::move(config), command_line.launch, env);
  if (!status) launcher::utils::fatal(status.error());
  return 0;
}
