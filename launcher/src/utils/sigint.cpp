#include "utils/sigint.hpp"

#include <cstdlib>

#include "logs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "utils/fatal.hpp"

namespace launcher::utils {

void set_sigint_handler() {
  auto r = shared::platform::install_sigint_thread([] {
    constexpr shared::logs::Target log{"launcher::utils"};
    log.info("Exiting...");
    // Installers run in process groups of their own: they end with us.
    shared::platform::kill_awaited_process_groups();
    std::_Exit(0);
  });
  if (!r) fatal("Error setting Ctrl-C handler", r.error());
}

}  // namespace launcher::utils
