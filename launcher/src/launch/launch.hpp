// The game's command line and process.
//
//   auto input = launch::launch_metadata_of(*metadata);     // from CompleteVersionMetadata
//   auto child = launch::launch(input, config, auth_data, online);
//
// `prepare_launch` checks the files and builds the command (class path,
// variables, JVM options, arguments); `start` runs it in the instance
// directory with both output streams in logs/latest_minecraft_launch.log;
// `launch` does both. The first failure ends the launch and nothing is
// started.
//
// Placeholders "${key}" are replaced in one pass over each argument, so text
// that a value brings in (a nickname holding "${auth_access_token}") stays as
// it is. The access token never reaches the log: the debug lines show an
// argument that is the token, and the token of "token:<access>:<uuid>", as
// "[hidden]". The child inherits no open file, socket or listener of the
// launcher (platform::spawn closes every descriptor beyond the standard
// streams); its standard input is /dev/null.
//
// Every path on the command line is absolute (the launcher and assets
// folders are, Config::path_base), since the game starts in its instance
// folder. Linux refuses a program an argument of 128 KiB or more (a long
// class path of a big modpack): then the JVM options go to an argument file,
// <launcher folder>/launch_args/<instance>.args, and Java gets "@<file>" in
// their place, which Java 9 and later read; for an older Java the launch
// fails with ArgumentTooLong.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/user_info.hpp"
#include "config/runtime_config.hpp"
#include "error.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "version/version_metadata.hpp"

namespace launcher::launch {

using shared::version::version_metadata::Arguments;
using shared::version::version_metadata::Library;
using shared::version::version_metadata::LoggingConfig;
using shared::version::version_metadata::VariableArgument;

enum class LaunchError {
  MissingAuthlibInjector,  // "Missing authlib injector"
  MissingLibrary,          // "Missing library {path}"
  JavaPathNotFound,        // "Java path for version {name} not found"
  GameRunning,             // "The game of instance {name} is running"
  ArgumentTooLong,         // an argument past the system's limit that no argument file can carry
};
std::string_view error_text(LaunchError e);
shared::Error missing_library(const std::filesystem::path& path);
// "An argument of the command line of instance {name} is longer than the
// system takes (131072 bytes), and Java {version} reads no argument file"
// (or "..., also with an argument file" when the Java could read one).
shared::Error argument_too_long(std::string_view instance_name, std::string_view java_version, bool reads_files);
shared::Error java_path_not_found(std::string_view instance_name);

// What a launch needs of the instance's assembled metadata.
struct LaunchMetadata {
  std::string name;       // the instance name (key of java_paths and xmx)
  std::string id;         // the instance's own version id (client jar, version_name)
  std::string parent_id;  // the base version's id (natives directory)
  shared::Result<std::string> asset_index_id = std::string();  // the base asset index's id, or its error
  std::string main_class;
  std::vector<Library> libraries;                         // with overrides, in class-path order
  shared::Result<Arguments> arguments = Arguments();      // the chain's game and JVM arguments, or their error
  std::optional<LoggingConfig> logging;                   // the game's logger configuration, when the chain names one
  // The Java major version the instance needs ("8", "17"), which the Java
  // check found the instance's Java to be; empty: unknown.
  std::string java_version;
};

// The inputs from a CompleteVersionMetadata (or anything with its accessors).
template <class M>
LaunchMetadata launch_metadata_of(const M& metadata) {
  LaunchMetadata input;
  input.name = metadata.name;
  input.id = metadata.get_id();
  input.parent_id = metadata.get_parent_id();
  auto asset_index = metadata.get_asset_index();
  if (asset_index) {
    input.asset_index_id = asset_index->id;
  } else {
    input.asset_index_id = std::unexpected(std::move(asset_index.error()));
  }
  input.main_class = metadata.get_main_class();
  input.libraries = metadata.get_libraries_with_overrides();
  input.arguments = metadata.get_arguments();
  input.logging = metadata.get_logging();
  input.java_version = metadata.get_java_version();
  return input;
}

inline constexpr std::string_view LAUNCHER_NAME = "zaro-darizezar-urozudoz";
inline constexpr std::string_view LAUNCHER_VERSION = "1.6.84-j";
inline constexpr std::string_view LOG_FILE_NAME = "latest_minecraft_launch.log";
inline constexpr std::string_view DEFAULT_XMX = "4096M";
inline constexpr std::string_view HIDDEN = "[hidden]";
// Every game starts with lookups in logged messages switched off (the logger
// versions that know the option; older ones get their configuration file).
inline constexpr std::string_view NO_LOOKUPS_OPTION = "-Dlog4j2.formatMsgNoLookups=true";

// Linux's limit for one argument of a program, its terminating NUL included
// (MAX_ARG_STRLEN): a longer one fails the start with E2BIG.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 128 * 1024;
// The folder of the launcher folder that holds the argument files.
inline constexpr std::string_view ARGUMENT_FILES_DIR = "launch_args";

// Whether a Java of major version `java_version` ("8", "17") reads argument
// files ("@file"): 9 and later.
bool reads_argument_files(std::string_view java_version);

// A Java argument file that gives `arguments` back as they are: each on a
// line of its own, in double quotes, with a backslash before a backslash or
// a double quote, and a line feed or carriage return written as \n or \r
// (which would end the argument even inside quotes).
std::string argument_file_text(const std::vector<std::string>& arguments);

using Variables = std::map<std::string, std::string, std::less<>>;

// The arguments kept (plain ones, and conditional ones whose rules apply for
// `os_name`/`arch`), each with its placeholders replaced in one pass; a
// placeholder whose key is not in `variables` stays as written.
std::vector<std::string> process_args(const std::vector<VariableArgument>& arguments, const Variables& variables,
                                      std::string_view os_name = shared::platform::os_name,
                                      std::string_view arch = shared::platform::os_arch);

// `text` with every "${key}" of `variables` replaced, in one pass.
std::string substitute(std::string_view text, const Variables& variables);

// A prepared game command.
struct LaunchCommand {
  std::string java;                      // the program
  // agent (when any), fixed options, heap, metadata JVM arguments, logger configuration (when any)
  std::vector<std::string> jvm_options;
  std::string main_class;
  std::vector<std::string> game_arguments;
  std::filesystem::path working_dir;     // the instance directory
  std::filesystem::path log_file;        // logs/latest_minecraft_launch.log
  std::string access_token;              // masked wherever the command is logged
  // Set when an argument would pass MAX_ARGUMENT_BYTES: `start` writes the
  // JVM options to this file, and Java gets "@<file>" in their place.
  std::optional<std::filesystem::path> argument_file;

  // Everything after the program, in order.
  std::vector<std::string> arguments() const;
};

// `account_auth_url` is the authentication server of the selected account's
// back-end (none for Microsoft and offline accounts, or without an account
// profile); the agent is added only when `online` and it is given.
shared::Result<LaunchCommand> prepare_launch(const LaunchMetadata& metadata, const config::Config& config,
                                             const auth::AuthData& auth_data, bool online,
                                             const std::optional<std::string>& account_auth_url);

// The auth url of the selected account profile's back-end, if any.
std::optional<std::string> selected_auth_url(const config::Config& config);

// The game's user type: "offline" when not online; online, "msa" for an
// account of the Microsoft back-end (the game then fetches its chat-signing
// key) and "mojang" for any other (or without an account profile).
std::string_view user_type(const config::Config& config, bool online);

// Writes the argument file (when the command has one), the three debug
// lines, and starts the process in a process group
// (session) of its own, so that a Ctrl-C or a hang-up of the launcher's
// terminal does not reach the game. `game_lock`, when given, is the
// descriptor of the instance's game lock, which the game inherits.
shared::Result<shared::platform::ChildProcess> start(const LaunchCommand& command,
                                                     std::optional<int> game_lock = std::nullopt);

// prepare_launch with the selected profile's auth url, then start holding
// the instance's game lock (launch/game_lock.hpp): GameRunning, and nothing
// started, while a game of the instance runs in any launcher process.
shared::Result<shared::platform::ChildProcess> launch(const LaunchMetadata& metadata, const config::Config& config,
                                                      const auth::AuthData& auth_data, bool online);


}  // namespace launcher::launch
