/*
 * Turns directories and names into probed Java runtimes and picks one that fits a required
 * version. The public coroutines hand the blocking steps, listing a directory and running an
 * executable, to the context's pool through run_blocking, and await them one at a time. The
 * searches funnel each candidate path into get_installation, whose probe runs it and passes its
 * standard error to scan_version_text. Failures drop out as empty optionals or short lists, so a
 * caller sees only runtimes that answered. No state is kept between calls except the constant
 * table of default locations.
 */
#include "java/java.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace shared::java {

namespace fs = std::filesystem;

namespace {

// Decodes bytes as UTF-8, each maximal ill-formed part replaced by one U+FFFD
// (the Unicode "maximal subpart" practice).
std::string utf8_lossy(std::string_view bytes) {
  // These three bytes are U+FFFD itself in UTF-8, so the output is well-formed whatever the input
  // was.
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    int len = 0;
    // The narrowed second-byte ranges below shut out overlong forms (E0, F0), surrogates (ED) and
    // code points above U+10FFFF (F4). ED A0 80, for example, fails at A0 and yields three
    // replacements, one for each byte.
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (in(c, 0xC2, 0xDF)) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (in(c, 0xF1, 0xF3)) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence and is
    // replaced alone.
    if (len == 0) {
      out.append(REPLACEMENT);
      ++p;
      continue;
    }
    int good = 1;  // bytes of the sequence that fit so far
    while (good < len && p + good < end) {
      unsigned char next = p[good];
      bool fits = good == 1 ? in(next, lo, hi) : in(next, 0x80, 0xBF);
      if (!fits) break;
      ++good;
    }
    if (good == len) out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    else out.append(REPLACEMENT);
    // Skips only the bytes that fitted, so the byte that broke the sequence is read again as a
    // possible start: E2 82 41 gives one U+FFFD and then "A". Since good is at least 1, the loop
    // moves on each time.
    p += good;
  }
  return out;
}

// A failed stat, as for a missing path or a dangling link, counts as not a regular file. Execute
// permission is not looked at here.
bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole probe, on a blocking thread.
std::optional<JavaInstallation> probe(const Context& context, const fs::path& path) {
  const std::string& text = path.native();
  fs::path executable;
  // The slash decides between a path and a bare name; a path that names no regular file is dropped
  // here without starting a process.
  if (text.find('/') != std::string::npos) {
    if (!names_regular_file(path)) return std::nullopt;
    executable = path;
  } else {
    auto found = platform::find_in_path(text, context.search_path);
    if (!found) return std::nullopt;
    executable = std::move(*found);
  }
  // The exit status plays no part in the result: what counts is that the run ended in time and
  // left a version text.
  auto run = platform::run_captured({.program = executable.string(), .args = {"-version"}, .env = context.env}, context.probe_time_limit);
  if (!run || run->timed_out) return std::nullopt;
  auto version = scan_version_text(run->stderr_text);
  if (!version) return std::nullopt;
  return JavaInstallation{.version = std::move(*version), .path = std::move(executable)};
}

// The candidates of one search location, listed on a blocking thread.
std::vector<fs::path> list_candidates(const fs::path& directory, const std::string& sub_path,
                                      const std::string& name_prefix) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // A search location that does not exist on this machine ends here as an empty list, not as an
  // error.
  if (ec) return candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    // A plain file cannot contain bin/java. Links to directories pass, because stat follows them,
    // so one runtime reachable under two names is listed and probed twice.
    if (names_regular_file(entry)) continue;
    if (!name_prefix.empty() && !utf8_lossy(entry.filename().native()).starts_with(name_prefix)) continue;
    fs::path candidate = entry;
    if (!sub_path.empty()) candidate /= sub_path;
    candidates.push_back(candidate / "bin" / "java");
  }
  return candidates;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid; each Context takes its own copy by default.
const std::vector<SearchLocation>& default_search_locations() {
  // Linux: every runtime the distribution installs. (macOS would list
  // /Library/Java/JavaVirtualMachines and /System/Library/Java/JavaVirtualMachines
  // with "Contents/Home", and /usr/local/opt and /opt/homebrew/opt with "openjdk".)
  static const std::vector<SearchLocation> LOCATIONS = {
      {.directory = "/usr/lib/jvm", .sub_path = "", .name_prefix = ""},
  };
  return LOCATIONS;
}

Context make_context(asio::any_io_executor blocking, const platform::Environment& env) {
  // An unset PATH becomes an empty search text.
  return Context{.blocking = std::move(blocking), .search_path = env.get("PATH").value_or("")};
}

std::optional<std::string> scan_version_text(std::string_view stderr_bytes) {
  std::string text = utf8_lossy(stderr_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The JVM's notes of the option variables it picked up come first and
    // may quote anything: "Picked up JAVA_TOOL_OPTIONS: ..." (and
    // _JAVA_OPTIONS), "NOTE: Picked up JDK_JAVA_OPTIONS: ..." from the launcher.
    if (line.starts_with("Picked up ") || line.starts_with("NOTE: Picked up ")) line = {};
    // In the line openjdk version "17.0.9" the quotes are at 16 and 23, so 6 characters from 17 on
    // are returned. A lone quote makes first equal last and the scan goes on, while two adjacent
    // quotes give an empty version, which still counts as found.
    auto first = line.find('"');
    auto last = line.rfind('"');
    if (first != std::string_view::npos && last != first) return std::string(line.substr(first + 1, last - first - 1));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

bool does_match(const JavaInstallation& installation, std::string_view required) {
  std::string_view version = installation.version;
  if (version.starts_with(required)) return true;
  // Runtimes up to Java 8 call themselves 1.N: for "1.8.0_392" and required "8" the first test
  // fails, and the text after "1." then matches.
  return version.starts_with("1.") && version.substr(2).starts_with(required);
}

asio::awaitable<std::optional<JavaInstallation>> get_installation(Context context, fs::path path) {
  // The job refers to this coroutine's own parameters; they live in its frame, which lasts while
  // it is suspended on the await below.
  auto job = [&] { return probe(context, path); };
  co_return co_await runtime::run_blocking(context.blocking, job);
}

asio::awaitable<bool> check_java(Context context, std::string required, fs::path path) {
  auto installation = co_await get_installation(context, std::move(path));
  co_return installation && does_match(*installation, required);
}

asio::awaitable<std::vector<JavaInstallation>> find_java_in_dir(Context context, fs::path directory,
                                                               std::string sub_path, std::string name_prefix) {
  auto list = [&] { return list_candidates(directory, sub_path, name_prefix); };
  std::vector<fs::path> candidates = co_await runtime::run_blocking(context.blocking, list);
  std::vector<JavaInstallation> installations;
  // Probes follow one another, so hanging candidates add up: with the default limit of 10 seconds,
  // three of them hold the search for about 30.
  for (auto& candidate : candidates) {
    auto installation = co_await get_installation(context, std::move(candidate));
    if (installation) installations.push_back(std::move(*installation));
  }
  co_return installations;
}

asio::awaitable<std::vector<JavaInstallation>> find_java_installations(Context context) {
  std::vector<JavaInstallation> all;
  for (const auto& location : context.search_locations) {
    auto found = co_await find_java_in_dir(context, location.directory, location.sub_path, location.name_prefix);
    for (auto& installation : found) all.push_back(std::move(installation));
  }
  co_return all;
}

asio::awaitable<std::optional<JavaInstallation>> get_java(Context context, std::string required, fs::path java_dir) {
  std::vector<JavaInstallation> candidates = co_await find_java_installations(context);
  auto on_path = co_await get_installation(context, "java");
  if (on_path) candidates.push_back(std::move(*on_path));
  auto own = co_await get_installation(context, java_dir / required / "bin" / "java");
  if (own) candidates.push_back(std::move(*own));
  // The order of insertion is the preference: the runtime below java_dir is taken only when no
  // installed one and not the one on PATH fits.
  for (auto& candidate : candidates) {
    if (does_match(candidate, required)) co_return std::move(candidate);
  }
  co_return std::nullopt;
}

}  // namespace shared::java
