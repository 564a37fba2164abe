#pragma once

namespace launcher::utils {

// Installs the Ctrl-C handler: on SIGINT a thread named "ctrl-c" logs
// "Exiting...", kills the process groups of running loader installers
// (platform::kill_awaited_process_groups) and ends the process at once with
// status 0, without saving anything or waiting for other work. Stops the program with
// "Error setting Ctrl-C handler" when it cannot be installed.
void set_sigint_handler();

}  // namespace launcher::utils
