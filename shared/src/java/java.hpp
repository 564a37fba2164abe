// Finding Java runtimes on the machine and telling whether one is of the major
// version an instance needs.
//
// A runtime is probed by running its executable with the single argument
// "-version" and reading the version text from its standard error (the text
// between double quotes). The search probes every candidate of the search
// locations, the `java` found along PATH and the launcher's own runtime, one
// after another, and takes the first that fits.
//
// Nothing here logs, shows or reports errors: a failed probe is simply no
// installation. Process runs and directory listings go to the runtime's
// blocking pool; probes never run in parallel within one search.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"

namespace shared::java {

// One probed Java runtime.
struct JavaInstallation {
  std::string version;          // the version text the probe read (may be empty)
  std::filesystem::path path;   // the executable that was run
  bool operator==(const JavaInstallation&) const = default;
};

// One row of the search: every entry of `directory` (whose name starts with
// `name_prefix`, when that is not empty) is probed at
// <entry>/<sub_path>/bin/java.
struct SearchLocation {
  std::string directory;
  std::string sub_path;     // empty: no component
  std::string name_prefix;  // empty: every entry
  bool operator==(const SearchLocation&) const = default;
};

// The places where Java runtimes are installed on this platform, in search
// order.
const std::vector<SearchLocation>& default_search_locations();

inline constexpr std::chrono::milliseconds DEFAULT_PROBE_TIME_LIMIT{10'000};

// What probes and searches need from their caller.
struct Context {
  asio::any_io_executor blocking;  // the runtime's pool for blocking work
  std::string search_path;         // the PATH text along which bare names are looked up
  // A probe still running after this is killed and counts as failed.
  std::chrono::milliseconds probe_time_limit = DEFAULT_PROBE_TIME_LIMIT;
  std::vector<SearchLocation> search_locations = default_search_locations();
  // Variables set in every probe's environment besides the launcher's own.
  std::vector<std::pair<std::string, std::string>> env;
};

// A context with PATH taken from `env` and the defaults otherwise.
Context make_context(asio::any_io_executor blocking, const platform::Environment& env);

// The version text in a probe's standard error: after the first double quote
// that has another double quote later on the same line, up to the last double
// quote of that line. The JVM's notes of option variables it picked up
// (lines that begin with "Picked up " or "NOTE: Picked up ", for
// JAVA_TOOL_OPTIONS, _JAVA_OPTIONS and JDK_JAVA_OPTIONS) are passed over. Lines end only
// at "\n" (a "\r" is an ordinary character). Invalid UTF-8 is replaced by U+FFFD first. None when no line
// holds two double quotes.
std::optional<std::string> scan_version_text(std::string_view stderr_bytes);

// Whether the installation's version text starts with `required` or with "1."
// followed by it (a text test: "21.0.1" fits "2").
bool does_match(const JavaInstallation& installation, std::string_view required);

// Probes one executable: a path that holds a slash and names a regular file
// (links followed) is run as it is; a bare name is looked up along the
// context's PATH (never in the working directory). None when nothing is found,
// the process cannot be run, outlives the time limit, or its standard error
// has no version text.
asio::awaitable<std::optional<JavaInstallation>> get_installation(Context context, std::filesystem::path path);

// Whether the executable at `path` is a Java of the required major version.
asio::awaitable<bool> check_java(Context context, std::string required, std::filesystem::path path);

// Probes every entry of `directory` (see SearchLocation) in the order the file
// system lists them. A directory that cannot be listed gives nothing.
asio::awaitable<std::vector<JavaInstallation>> find_java_in_dir(Context context, std::filesystem::path directory,
                                                               std::string sub_path, std::string name_prefix);

// `find_java_in_dir` for every search location of the context, in order.
asio::awaitable<std::vector<JavaInstallation>> find_java_installations(Context context);

// The first fitting runtime among, in this order: the search locations, the
// `java` found along PATH, and <java_dir>/<required>/bin/java. Every candidate
// is probed before the first version test.
asio::awaitable<std::optional<JavaInstallation>> get_java(Context context, std::string required,
                                                          std::filesystem::path java_dir);

}  // namespace shared::java
