/*
 * Builds the Java command line for a game instance and runs it as a child process. `launch` picks
 * the authentication url, has `prepare_launch` check the files and assemble a `LaunchCommand`,
 * takes the instance's game lock, and hands command and lock descriptor to `start`. One
 * `Variables` map, filled from the folders, the account and the metadata, feeds `process_args` for
 * both the JVM and the game arguments, so it has to be complete before either is processed. Errors
 * travel back as `Result` values, and the process is spawned last, so a failed check leaves no
 * game running.
 */
#include "launch/launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "auth/base.hpp"
#include "launch/game_lock.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "utils/atomic_write.hpp"
#include "utils/debug_text.hpp"
#include "utils/memory.hpp"
#include "version/asset_metadata.hpp"
#include "version/document_file.hpp"
#include "version/extra_version_metadata.hpp"

namespace launcher::launch {

namespace fs = std::filesystem;
using shared::Error;
using shared::Result;
using shared::fail;

namespace {

constexpr shared::logs::Target LOG{"launcher::launch"};

// HotSpot reads its options in order and refuses an experimental one, such as G1NewSizePercent,
// that comes before the unlock option, so the unlock stays first in this list.
constexpr std::string_view FIXED_JVM_OPTIONS[] = {
    "-XX:+UnlockExperimentalVMOptions", "-XX:+UseG1GC", "-XX:G1NewSizePercent=20", "-XX:G1ReservePercent=20",
    "-XX:MaxGCPauseMillis=50", "-XX:G1HeapRegionSize=32M", "-XX:+DisableExplicitGC", "-XX:+AlwaysPreTouch",
    "-XX:+ParallelRefProcEnabled",
};

// An argument that is the token, or the token of "token:<access>:<uuid>";
// the same letters inside other arguments stay (for an offline account the
// token is the nickname).
std::string masked(std::string text, std::string_view secret) {
  // With no secret to hide, the comparison below would turn every empty argument into the hidden
  // mark.
  if (secret.empty()) return text;
  if (text == secret) return std::string(HIDDEN);
  constexpr std::string_view SESSION = "token:";
  // The colon after the secret has to be there, so that a longer token that merely begins with it
  // is left alone. With secret "abc", "token:abc:12" has ':' at index 6 + 3 = 9 and becomes
  // "token:[hidden]:12", while "token:abcd:12" has 'd' there and stays. The size test comes before
  // the index, which keeps the read inside the text.
  if (text.starts_with(SESSION) && std::string_view(text).substr(SESSION.size()).starts_with(secret) &&
      text.size() > SESSION.size() + secret.size() && text[SESSION.size() + secret.size()] == ':') {
    text.replace(SESSION.size(), secret.size(), HIDDEN);
  }
  return text;
}

// Works on copies: `start` logs the result, while the command it runs keeps the real token.
std::vector<std::string> masked(const std::vector<std::string>& items, std::string_view secret) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(masked(item, secret));
  return out;
}

// Looks at the path itself without following a symbolic link, so a link counts as present whatever
// it points to. A status that cannot be read counts as absent, since the error code is dropped and
// the unknown status is not "exists".
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string uuid_without_dashes(std::string_view uuid) {
  std::string out;
  out.reserve(uuid.size());
  for (char c : uuid) {
    if (c != '-') out += c;
  }
  return out;
}

// Whether any argument of `arguments` holds the placeholder of `key`.
bool uses_variable(const Arguments& arguments, std::string_view key) {
  using shared::version::version_metadata::ComplexArgument;
  // The closing brace is part of the search text, so a longer key that begins with `key` does not
  // match.
  const std::string placeholder = "${" + std::string(key) + "}";
  auto holds = [&](const std::string& text) { return text.find(placeholder) != std::string::npos; };
  for (const auto* list : {&arguments.game, &arguments.jvm}) {
    for (const auto& argument : *list) {
      if (const auto* plain = std::get_if<std::string>(&argument)) {
        if (holds(*plain)) return true;
        continue;
      }
      // The rules of a conditional argument are not looked at here: one that `process_args` later
      // drops still counts as a use, which costs no more than working out a value that goes
      // unused.
      const auto& value = std::get<ComplexArgument>(argument).value;
      if (const auto* one = std::get_if<std::string>(&value)) {
        if (holds(*one)) return true;
      } else {
        for (const auto& text : std::get<std::vector<std::string>>(value)) {
          if (holds(text)) return true;
        }
      }
    }
  }
  return false;
}

// The folder the game reads its assets from: the one its asset index places
// objects in under their own names (the 1.6 games' virtual folder, the older
// games' resources folder), else the assets directory. An index that cannot
// be read is taken for one of the others, with a warning.
fs::path game_assets_dir(const fs::path& assets_dir, const std::string& index_id, const fs::path& instance_dir) {
  namespace am = shared::version::asset_metadata;
  // The lambda is called on the spot, so that each failing step (a bad id, an unreadable file, bad
  // content) ends in the single warning below instead of ending the launch.
  auto dir = [&]() -> Result<std::optional<fs::path>> {
    // The id becomes part of a file name, so it is checked as a single path component before any
    // path is built from it.
    if (auto r = shared::paths::check_component(index_id); !r) return fail(std::move(r.error()));
    auto text = shared::version::read_document(assets_dir / "indexes" / (index_id + ".json"));
    if (!text) return fail(std::move(text.error()));
    auto index = am::AssetsMetadata::parse(*text);
    if (!index) return fail(std::move(index.error()));
    return index->named_objects_dir(assets_dir, index_id, instance_dir);
  }();
  if (!dir) {
    LOG.warn("Cannot read asset index {:?}, the game is given the assets directory: {}", index_id,
             dir.error().detailed());
    return assets_dir;
  }
  // An index that was read but names no folder of its own gives an empty optional, and the assets
  // directory is used without a warning.
  return dir->value_or(assets_dir);
}

}  // namespace

std::string_view error_text(LaunchError e) {
  // There is no default case, so a compiler can warn when a new LaunchError has no text. The
  // return after the switch covers values outside the enum.
  switch (e) {
    case LaunchError::MissingAuthlibInjector: return "Missing authlib injector";
    case LaunchError::MissingLibrary: return "Missing library";
    case LaunchError::JavaPathNotFound: return "Java path not found";
    case LaunchError::GameRunning: return "The game is running";
    case LaunchError::ArgumentTooLong: return "Argument too long";
  }
  return "Launch error";
}

Error missing_library(const fs::path& path) {
  return Error::module(LaunchError::MissingLibrary, fmt::format("Missing library {}", path.string()));
}

Error argument_too_long(std::string_view instance_name, std::string_view java_version, bool reads_files) {
  // The word "Java" stands in the format string, so an empty version reads "Java of an unknown
  // version reads no argument file".
  const std::string java = java_version.empty() ? "of an unknown version" : std::string(java_version);
  return Error::module(LaunchError::ArgumentTooLong,
                       fmt::format("An argument of the command line of instance {} is longer than the system takes ({} "
                                   "bytes), {}",
                                   instance_name, MAX_ARGUMENT_BYTES,
                                   reads_files ? "also with an argument file"
                                               : fmt::format("and Java {} reads no argument file", java)));
}

bool reads_argument_files(std::string_view java_version) {
  int major = 0;
  const auto* end = java_version.data() + java_version.size();
  auto [at, ec] = std::from_chars(java_version.data(), end, major);
  // The whole text must be one number: "17" gives true and "8" false. "1.8" stops at the dot, so
  // `at` is not the end, and an empty or overflowing text sets `ec`; these give false, which makes
  // `prepare_launch` report an error instead of passing "@file" to a Java that may not read it.
  return ec == std::errc() && at == end && major >= 9;
}

std::string argument_file_text(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    // Quoted even when it looks needless: outside quotes a space would split the argument and a
    // '#' would start a comment in Java's argument file syntax.
    out += '"';
    for (char c : argument) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

Error java_path_not_found(std::string_view instance_name) {
  return Error::module(LaunchError::JavaPathNotFound, fmt::format("Java path for version {} not found", instance_name));
}

std::string substitute(std::string_view text, const Variables& variables) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("${", pos);
    // `pos` still marks the start of the uncopied tail here, which the append after the loop adds.
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find('}', open + 2);
    if (close != std::string_view::npos) {
      // The map's transparent comparator (std::less<>) lets the key be looked up as a view into
      // `text`, without building a string for each placeholder.
      auto it = variables.find(text.substr(open + 2, close - open - 2));
      if (it != variables.end()) {
        out += it->second;
        // Scanning goes on behind the closing brace of the source text and not in the inserted
        // value, which is what keeps a value from being expanded again.
        pos = close + 1;
        continue;
      }
    }
    // For an unknown key or a missing brace just the two opening characters are copied, and the
    // search resumes right behind them, so a placeholder nested in the rest is still found. With
    // a=1, "${x${a}" first tries the key "x${a", fails, and then becomes "${x1".
    out += "${";
    pos = open + 2;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::vector<std::string> process_args(const std::vector<VariableArgument>& arguments, const Variables& variables,
                                      std::string_view os_name, std::string_view arch) {
  using shared::version::version_metadata::ComplexArgument;
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const auto& argument : arguments) {
    if (const auto* plain = std::get_if<std::string>(&argument)) {
      out.push_back(substitute(*plain, variables));
      continue;
    }
    const auto& complex = std::get<ComplexArgument>(argument);
    // Rules are tested before any substitution, and a failed rule drops the whole value, including
    // all the items of a list.
    if (!shared::version::version_metadata::rules_apply(complex.rules, os_name, arch)) continue;
    if (const auto* one = std::get_if<std::string>(&complex.value)) {
      out.push_back(substitute(*one, variables));
    } else {
      // Each item becomes an argument of its own and is not joined with the others: the list
      // "--width", "${resolution_width}" yields the two arguments "--width" and "925".
      for (const auto& text : std::get<std::vector<std::string>>(complex.value)) out.push_back(substitute(text, variables));
    }
  }
  return out;
}

std::vector<std::string> LaunchCommand::arguments() const {
  std::vector<std::string> out;
  out.reserve(jvm_options.size() + 1 + game_arguments.size());
  if (argument_file) {
    // One argument stands for all JVM options, the agent and heap size included. It must come
    // before the main class, because Java passes everything behind the main class to the game.
    out.push_back("@" + argument_file->string());
  } else {
    out.insert(out.end(), jvm_options.begin(), jvm_options.end());
  }
  out.push_back(main_class);
  out.insert(out.end(), game_arguments.begin(), game_arguments.end());
  return out;
}

std::optional<std::string> selected_auth_url(const config::Config& config) {
  const auto* profile = config.get_selected_auth_profile();
  // Without a profile there is no server to name, and `prepare_launch` then adds no agent.
  if (!profile) return std::nullopt;
  auto backend = shared::version::extra_version_metadata::AuthBackend::from_id(profile->auth_backend_id);
  auto provider = auth::get_auth_provider(backend);
  return provider->get_auth_url();
}

std::string_view user_type(const config::Config& config, bool online) {
  using shared::version::extra_version_metadata::AuthBackend;
  using shared::version::extra_version_metadata::MicrosoftAuthBackend;
  // Tested before the profile, so a Microsoft account started offline is "offline" and not "msa".
  if (!online) return "offline";
  const auto* profile = config.get_selected_auth_profile();
  if (profile && std::holds_alternative<MicrosoftAuthBackend>(AuthBackend::from_id(profile->auth_backend_id))) {
    return "msa";
  }
  return "mojang";
}

Result<LaunchCommand> prepare_launch(const LaunchMetadata& metadata, const config::Config& config,
                                     const auth::AuthData& auth_data, bool online,
                                     const std::optional<std::string>& account_auth_url) {
  auto launcher_dir_r = config.try_get_launcher_dir();
  if (!launcher_dir_r) return fail(std::move(launcher_dir_r.error()));
  const fs::path launcher_dir = *launcher_dir_r;
  auto instance_dir = shared::paths::get_instance_dir(launcher_dir, metadata.name);
  if (!instance_dir) return fail(std::move(instance_dir.error()));
  auto libraries_dir = shared::paths::get_libraries_dir(launcher_dir);
  if (!libraries_dir) return fail(std::move(libraries_dir.error()));
  // Keyed by the base version's id, unlike the client jar below, which uses the instance's own id:
  // instances with the same base version share one natives folder.
  auto natives_dir = shared::paths::get_natives_dir(launcher_dir, metadata.parent_id);
  if (!natives_dir) return fail(std::move(natives_dir.error()));

  // Class path: libraries in order, each path once, the client jar last.
  std::string classpath;
  std::set<std::string, std::less<>> seen;
  for (const auto& library : metadata.libraries) {
    auto path = library.get_library_path(*libraries_dir);
    if (!path) return fail(std::move(path.error()));
    // A library that gives no path adds nothing to the class path and is not an error.
    if (!*path) continue;
    std::error_code ec;
    // A directory or a file whose status cannot be read fails here too, as `is_regular_file`
    // returns false for both.
    if (!fs::is_regular_file(**path, ec)) return fail(missing_library(**path));
    std::string text = (*path)->string();
    // The first occurrence keeps its place, which matters because Java takes a class from the
    // first entry that has it. Libraries A, B, A give "A:B:" and then the client jar.
    if (!seen.insert(text).second) continue;
    classpath += text;
    classpath += ':';
  }
  auto client_jar = shared::paths::get_client_jar_path(launcher_dir, metadata.id);
  if (!client_jar) return fail(std::move(client_jar.error()));
  if (!exists_any(*client_jar)) return fail(missing_library(*client_jar));
  // Every library left a ':' behind it, so the jar is appended without one, and the path is also
  // right when there are no libraries.
  classpath += client_jar->string();

  auto assets_dir = config.try_get_assets_dir();
  if (!assets_dir) return fail(std::move(assets_dir.error()));
  // The error was stored when the metadata was gathered and is reported only now. `metadata` is
  // const, so it is copied, not moved.
  if (!metadata.asset_index_id) return fail(metadata.asset_index_id.error());

  // `emplace` keeps the first value of a key, so a second entry with the same name further down
  // would be ignored silently.
  Variables variables;
  variables.emplace("natives_directory", natives_dir->string());
  variables.emplace("launcher_name", LAUNCHER_NAME);
  variables.emplace("launcher_version", LAUNCHER_VERSION);
  variables.emplace("classpath", classpath);
  variables.emplace("classpath_separator", ":");
  variables.emplace("library_directory", libraries_dir->string());
  variables.emplace("auth_player_name", auth_data.user_info.username);
  variables.emplace("version_name", metadata.id);
  variables.emplace("game_directory", instance_dir->string());
  variables.emplace("assets_root", assets_dir->string());
  variables.emplace("assets_index_name", *metadata.asset_index_id);
  variables.emplace("auth_uuid", uuid_without_dashes(auth_data.user_info.uuid));
  variables.emplace("auth_access_token", auth_data.access_token);
  variables.emplace("clientid", "");
  variables.emplace("auth_xuid", "");
  variables.emplace("user_type", user_type(config, online));
  variables.emplace("version_type", "release");
  variables.emplace("resolution_width", "925");
  variables.emplace("resolution_height", "530");
  variables.emplace("user_properties", "{}");
  // The games before 1.7.3: the session, and the folder of their assets.
  variables.emplace("auth_session", online ? "token:" + auth_data.access_token + ":" +
                                                 uuid_without_dashes(auth_data.user_info.uuid)
                                           : auth_data.access_token);
  // The asset index is read only when some argument asks for the folder, which spares other games
  // the read and a possible warning. Arguments that hold an error are passed over here and
  // reported further down.
  if (metadata.arguments && uses_variable(*metadata.arguments, "game_assets")) {
    variables.emplace("game_assets", game_assets_dir(*assets_dir, *metadata.asset_index_id, *instance_dir).string());
  }

  // Read as the slider reads it, and never below the -Xms below.
  std::string xmx;
  if (auto it = config.xmx.find(metadata.name); it != config.xmx.end()) {
    auto heap = utils::launch_heap_size(it->second);
    if (heap.raised) {
      LOG.warn("Heap size {} of version {} is below 512M, the least the game starts with; using 512M", it->second,
               metadata.name);
    }
    xmx = std::move(heap.xmx);
  } else {
    LOG.warn("No Xmx value found for version {}", metadata.name);
    // Reached when the instance has no heap setting of its own: the launch goes on with the
    // default of 4096M.
    xmx = utils::format_xmx(DEFAULT_XMX);
  }

  LaunchCommand command;
  for (auto option : FIXED_JVM_OPTIONS) command.jvm_options.emplace_back(option);
  // Java refuses to start when the initial heap is larger than the maximum, so raising this value
  // means raising the minimum that `launch_heap_size` enforces as well.
  command.jvm_options.emplace_back("-Xms512M");
  command.jvm_options.push_back("-Xmx" + xmx);
  command.jvm_options.emplace_back("-Duser.language=en");
  command.jvm_options.emplace_back("-Dfile.encoding=UTF-8");
  command.jvm_options.emplace_back(NO_LOOKUPS_OPTION);

  if (online && account_auth_url) {
    auto jar = shared::paths::parent_created(*libraries_dir / "authlib-injector.jar");
    if (!jar) return fail(std::move(jar.error()));
    if (!exists_any(*jar)) return fail(Error::module(LaunchError::MissingAuthlibInjector));
    // Put in front of the fixed options. Java splits this option at the first '=' behind the jar
    // path and hands the rest, here the url, to the agent.
    command.jvm_options.insert(command.jvm_options.begin(),
                               fmt::format("-javaagent:{}={}", jar->string(), *account_auth_url));
  }

  if (!metadata.arguments) return fail(metadata.arguments.error());
  auto jvm = process_args(metadata.arguments->jvm, variables);
  // The metadata's options follow the launcher's own, and for a repeated option such as -Xmx Java
  // takes the last one, so the metadata can override what was set above.
  command.jvm_options.insert(command.jvm_options.end(), std::make_move_iterator(jvm.begin()),
                             std::make_move_iterator(jvm.end()));
  command.game_arguments = process_args(metadata.arguments->game, variables);

  // The game's logger configuration, brought by the sync; without it the
  // logger of these versions would resolve lookups in chat lines.
  if (metadata.logging) {
    auto file = metadata.logging->file.path_in(*assets_dir);
    if (!file) return fail(std::move(file.error()));
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return fail(missing_library(*file));
    // This argument gets a map of its own with the single key "path"; any other placeholder in it
    // stays as written.
    command.jvm_options.push_back(substitute(metadata.logging->argument, Variables{{"path", file->string()}}));
  }

  auto java = config.java_paths.find(metadata.name);
  if (java == config.java_paths.end()) return fail(java_path_not_found(metadata.name));
  command.java = java->second;
  // A path typed by hand as relative is the one the Java check ran, from the
  // launcher's working folder, not from the instance folder the game starts in.
  if (command.java.find('/') != std::string::npos && fs::path(command.java).is_relative() &&
      !config.path_base.working_directory.empty()) {
    // Started from /home/p, "jre/bin/java" becomes "/home/p/jre/bin/java". A bare "java" has no
    // slash and is left as it is.
    command.java = (config.path_base.working_directory / command.java).string();
  }
  command.main_class = metadata.main_class;
  command.working_dir = *instance_dir;
  auto logs_dir = shared::paths::get_logs_dir(launcher_dir);
  if (!logs_dir) return fail(std::move(logs_dir.error()));
  command.log_file = *logs_dir / LOG_FILE_NAME;
  command.access_token = auth_data.access_token;

  // An argument the system would refuse: the JVM options go to an argument
  // file, where Java reads them; the main class and the game's arguments
  // must stay on the command line.
  auto too_long = [](const std::string& a) { return a.size() + 1 > MAX_ARGUMENT_BYTES; };
  // The size counts the terminating NUL: 131071 bytes still fit, 131072 do not. The check needs
  // the finished lists, so options added to the command belong above this point.
  const bool options_too_long = std::any_of(command.jvm_options.begin(), command.jvm_options.end(), too_long);
  const bool rest_too_long = too_long(command.main_class) ||
                             std::any_of(command.game_arguments.begin(), command.game_arguments.end(), too_long);
  if (options_too_long || rest_too_long) {
    const bool reads_files = reads_argument_files(metadata.java_version);
    // A main class or game argument that is too long fails even with a Java that reads argument
    // files, as only JVM options can move there.
    if (rest_too_long || !reads_files) return fail(argument_too_long(metadata.name, metadata.java_version, reads_files));
    // Only the path is set here, and `start` writes the file. The name comes from the instance, so
    // instances do not overwrite each other's options.
    command.argument_file = launcher_dir / ARGUMENT_FILES_DIR / (metadata.name + ".args");
  }
  return command;
}

Result<shared::platform::ChildProcess> start(const LaunchCommand& command, std::optional<int> game_lock) {
  if (command.argument_file) {
    // Replaced by a rename: a game started earlier may still be reading the old one.
    auto file = shared::paths::parent_created(*command.argument_file);
    if (!file) return fail(std::move(file.error()));
    // Readable by the owner alone: the JVM options went through the same variables as the game's
    // arguments and may hold the access token. The file must be complete before the spawn below,
    // since Java opens it as it starts.
    auto written = shared::utils::write_file_atomic(*file, argument_file_text(command.jvm_options), 0600);
    if (!written) return fail(std::move(written.error()));
    LOG.debug("The JVM options go to the argument file {}", file->string());
  }
  LOG.debug("Launching java {} with arguments {}", command.java,
            shared::utils::quoted_list(masked(command.jvm_options, command.access_token)));
  LOG.debug("Main class: {}", command.main_class);
  LOG.debug("Game arguments: {}", shared::utils::quoted_list(masked(command.game_arguments, command.access_token)));
  shared::platform::SpawnOptions options;
  options.program = command.java;
  // The real arguments with the token in them; the masked lists above are for the log alone.
  options.args = command.arguments();
  options.working_dir = command.working_dir;
  options.stdout_to = shared::platform::Stream::File;
  options.stderr_to = shared::platform::Stream::File;
  options.output_file = command.log_file;
  options.new_process_group = true;
  // Without a valid descriptor no extra one is passed, and the game then runs without holding the
  // lock.
  if (game_lock && *game_lock >= 0) options.pass_fd = *game_lock;
  return shared::platform::spawn(options);
}

Result<shared::platform::ChildProcess> launch(const LaunchMetadata& metadata, const config::Config& config,
                                              const auth::AuthData& auth_data, bool online) {
  std::optional<std::string> auth_url = online ? selected_auth_url(config) : std::nullopt;
  // Done before the lock is taken, so a missing file or a bad setting is reported first, even
  // while a game of this instance is running.
  auto command = prepare_launch(metadata, config, auth_data, online, auth_url);
  if (!command) return fail(std::move(command.error()));
  auto launcher_dir = config.try_get_launcher_dir();
  if (!launcher_dir) return fail(std::move(launcher_dir.error()));
  // Ours is let go when this returns: from then on the game alone holds it.
  auto lock = GameLock::for_launch(*launcher_dir, metadata.name);
  if (!lock) return fail(std::move(lock.error()));
  // `lock` has to live until `start` returns: the child inherits the descriptor during the spawn,
  // so releasing it earlier would leave the game without the lock.
  return start(*command, lock->native_handle());
}

}  // namespace launcher::launch
