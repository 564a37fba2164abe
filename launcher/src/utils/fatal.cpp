/*
 * Funnels every fatal overload into stop, which logs the text, lets the registered teller show it
 * and ends the process.
 */
#include "utils/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logs.hpp"

namespace launcher::utils {

namespace {
constexpr shared::logs::Target LOG{"launcher::utils"};

std::atomic<StopTeller> teller{nullptr};

[[noreturn]] void stop(const std::string& text, const Stop& told) {
  if (shared::logs::installed()) {
    shared::logs::write(LOG.name, shared::logs::Level::Error, text);
  } else {
    // Without a log the line goes straight to the descriptor in one call, since _Exit need not
    // flush stdio buffers.
    std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // One stop is told; another one coming meanwhile (from another thread)
  // waits for it to end the process.
  static std::atomic<bool> telling{false};
  if (StopTeller tell = teller.load(); tell) {
    // exchange gives the previous value, so just the first thread to get here sees false and goes
    // on to tell.
    if (telling.exchange(true)) {
      for (;;) ::pause();
    }
    tell(told);
  }
  // _Exit runs no destructors or atexit handlers, which could pull objects from under threads that
  // are still running.
  std::_Exit(1);
}

Stop generic(std::string reason) { return {lang::LangMessage::LauncherStopped{}, std::nullopt, std::move(reason)}; }

}  // namespace

void tell_stops_by(StopTeller t) { teller.store(t); }

void fatal(std::string_view message, const shared::Error& error) {
  const std::string text = std::string(message) + ": " + error.joined();
  stop(text, generic(text));
}

void fatal(std::string_view message) { stop(std::string(message), generic(std::string(message))); }

void fatal(const shared::Error& error) { stop(error.joined(), generic(error.joined())); }

void fatal(const lang::LangMessage& told, const std::filesystem::path& file, const shared::Error& error) {
  // The system's text is preferred; an error without an errno value gives the text of its cause
  // instead.
  std::string reason = error.errno_value() != 0 ? std::strerror(error.errno_value()) : error.cause_text();
  stop(error.joined(), Stop{told, file, std::move(reason)});
}

}  // namespace launcher::utils
