// The program's entry point: prepares the process, opens the log, reads the
// command line and the configuration, then runs the windows.
#include <clocale>
#include <cstdlib>

#include "app/launcher_app.hpp"
#include "cli.hpp"
#include "config/runtime_config.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "platform/environment.hpp"
#include "platform/system.hpp"
#include "utils/directories.hpp"
#include "utils/fatal.hpp"
#include "utils/sigint.hpp"

namespace {
constexpr shared::logs::Target UPDATE_LOG{"launcher::update_app::app"};
}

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

  if (env.get("BRELVIX_SKIP_UPDATE")) {
    UPDATE_LOG.info("Skipping auto update: started by the build tool (BRELVIX_SKIP_UPDATE is set)");
  }

  auto status = launcher::app::run_gui(std::move(config), command_line.launch, env);
  if (!status) launcher::utils::fatal(status.error());
  return 0;
}
