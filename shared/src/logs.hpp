// The process-wide log: one line per record, "LEVEL - message", appended to
// launcher.log and then written to standard error.
//
// Every module logs under a target, its module path:
//   constexpr shared::logs::Target LOG{"launcher::app::manifest_state"};
//   LOG.error("Error fetching version manifest:\n{}", e.detailed());
//
// The filter: info for every target, unless the filter text (the SPDLOG_LEVEL
// variable) says otherwise: a bare level ("debug") replaces the default, and
// "target=level" applies to that target and the targets below it
// ("launcher::app=debug" covers "launcher::app::launch_state"); the most
// specific directive wins. Levels: off, error, warn, info, debug, trace.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace shared::logs {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class Filter {
 public:
  // Info for everything.
  Filter() = default;
  // The default, then the directives of `spec`; unparsable directives are ignored.
  static Filter parse(std::string_view spec);
  bool enabled(std::string_view target, Level level) const;
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_{{"", Level::Info}};
};

inline constexpr std::string_view LOG_FILE_NAME = "launcher.log";

// Opens launcher.log in `logs_dir` for appending (created with 0666 less the
// umask) and installs the logger for the whole process with `filter`.
Result<void> setup_logger(const std::filesystem::path& logs_dir, Filter filter);

// True once setup_logger has opened the log file.
bool installed();
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// One record as seen by a listener (tests watch what a module logs).
struct Record {
  std::string target;
  Level level;
  std::string message;
};
// Calls `listener` for every record that passes the filter, until the returned
// handle is destroyed.
class ListenerHandle {
 public:
  explicit ListenerHandle(int id) : id_(id) {}
  ListenerHandle(ListenerHandle&& o) noexcept : id_(o.id_) { o.id_ = -1; }
  ListenerHandle& operator=(ListenerHandle&&) = delete;
  ~ListenerHandle();

 private:
  int id_;
};
[[nodiscard]] ListenerHandle add_listener(std::function<void(const Record&)> listener);
// Replaces the filter of the installed logger (or of the listeners when none is installed).
void set_filter(Filter filter);

struct Target {
  std::string_view name;

  template <class... A>
  void log(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (enabled(name, level)) write(name, level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... args) const { log(Level::Error, f, std::forward<A>(args)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... args) const { log(Level::Warn, f, std::forward<A>(args)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... args) const { log(Level::Info, f, std::forward<A>(args)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... args) const { log(Level::Debug, f, std::forward<A>(args)...); }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... args) const { log(Level::Trace, f, std::forward<A>(args)...); }
};

}  // namespace shared::logs
