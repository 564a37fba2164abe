/*
 * Writes log records to a file, to standard error and to registered listeners, through one
 * process-wide state. `write` filters nothing itself, so the test with `enabled` has to come
 * first: a cached maximum level refuses too detailed records without a lock, then the filter
 * decides by target. Until setup_logger has opened the file, records reach the listeners alone.
 * One mutex guards the descriptor, another the filter and the listeners, and `write` takes them in
 * turn, not together.
 */
#include "logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace shared::logs {

namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A directive's target covers itself and every target below it.
bool covers(std::string_view directive, std::string_view target) {
  // The empty target of a bare level such as "info" covers everything. Otherwise the match must
  // end at a "::" boundary: "a::b" covers "a::b::c" but not "a::bc".
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct State {
  std::shared_mutex mutex;  // guards filter and listeners
  Filter filter;
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
  std::map<int, std::function<void(const Record&)>> listeners;
  int next_listener = 0;
  std::mutex file_mutex;
  int fd = -1;
};

State& state() {
  static State* s = new State();  // lives until the process ends, also past static destruction
  return *s;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or a closed stream: the record is lost, the program goes on
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// For "warn, net=debug,ui" this yields Warn for every target, Debug for net and Trace for ui.
// Empty parts and pairs with an unknown level, such as "net=loud", are dropped without an error.
Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        f.directives_.push_back({"", *level});
      } else {
        // a bare target enables everything for it
        f.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level) continue;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  // The most specific directive that covers the target wins; among equals, the last.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // Every covering target is a prefix of the same text, so length alone ranks them. With
    // "a=off,a::b=debug" the target a::b::c gets Debug and a::x nothing.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Level Filter::max_level() const {
  int m = 0;
  for (const auto& d : directives_) m = std::max(m, static_cast<int>(d.level));
  return static_cast<Level>(m);
}

Result<void> setup_logger(const std::filesystem::path& logs_dir, Filter filter) {
  auto path = logs_dir / LOG_FILE_NAME;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_system_error(path.string()));
  auto& s = state();
  {
    std::lock_guard lock(s.file_mutex);
    // The new file is already open here, so a failed open leaves the earlier log in use. Swapping
    // under the mutex keeps `write` from using a closed descriptor.
    if (s.fd >= 0) ::close(s.fd);
    s.fd = fd;
  }
  set_filter(std::move(filter));
  return {};
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.max_level = static_cast<int>(filter.max_level());
  s.filter = std::move(filter);
}

bool installed() {
  auto& s = state();
  std::lock_guard lock(s.file_mutex);
  return s.fd >= 0;
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  // With "info,net=debug" the maximum is Debug, so a debug record of another target passes here
  // and is refused by the filter below.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  auto& s = state();
  std::string line;
  // Room for the longest level name (5), " - " (3) and the newline (1).
  line.reserve(message.size() + 9);
  line.append(level_name(level)).append(" - ").append(message).push_back('\n');
  bool installed;
  {
    std::lock_guard lock(s.file_mutex);
    installed = s.fd >= 0;
    if (installed) write_all(s.fd, line);
  }
  if (installed) write_all(STDERR_FILENO, line);
  std::shared_lock lock(s.mutex);
  if (!s.listeners.empty()) {
    Record r{std::string(target), level, std::string(message)};
    // Listeners run under the shared lock, so none may add or remove a listener or set the filter:
    // each of those waits for the exclusive lock.
    for (auto& [id, l] : s.listeners) l(r);
  }
}

ListenerHandle add_listener(std::function<void(const Record&)> listener) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  int id = s.next_listener++;
  s.listeners.emplace(id, std::move(listener));
  return ListenerHandle(id);
}

ListenerHandle::~ListenerHandle() {
  if (id_ < 0) return;
  auto& s = state();
  // Waits until running deliveries have ended, so the listener is not called once the destructor
  // returns.
  std::unique_lock lock(s.mutex);
  s.listeners.erase(id_);
}

}  // namespace shared::logs
