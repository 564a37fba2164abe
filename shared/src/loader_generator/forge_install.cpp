// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_install.hpp"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "archive.hpp"
#include "files.hpp"
#include "loader_generator/generator.hpp"
#include "paths.hpp"
#include "logs.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "utils/debug_text.hpp"
#include "utils/utf8.hpp"

namespace shared::loader_generator::forge {

namespace fs = std::filesystem;

namespace {

// Fetches the Forge or NeoForge installer of one build, runs it with Java inside a work directory
// and returns the id of the version it installed. `install_forge` leads: it takes a directory
// lock, downloads the jar checked against its published SHA-1, refuses builds whose profile shows
// an unusable document, finds or downloads Java and starts the process. The file `forge.lock` is
// not that lock but the mark of a finished install, written last; when it exists, a call goes
// straight to reading the id from `launcher_profiles.json`. The small functions in between build
// names, URLs and error values.
constexpr logs::Target LOG{"shared::loader_generator::forge"};
// The most an installer's install_profile.json is read to (the largest real
// ones, with their whole library lists, are a few tens of KiB).
constexpr std::uint64_t MAX_PROFILE_BYTES = 16 << 20;

// Valid UTF-8 as quoted text, anything else as its list of bytes.
std::string text_or_bytes(std::string_view bytes) {
  // The bytes 0x68 0xFF are not valid UTF-8 and come out as `[104, 255]`.
  if (utils::is_valid_utf8(bytes)) return utils::quoted(bytes);
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // Without the cast a platform with signed `char` would print 0xFF as -1.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace

std::string_view display_text(Loader loader) { return loader == Loader::Forge ? "Forge" : "Neoforge"; }
// More than a log text: it is part of the installer's file name and URL and of the work
// directory's name, so a change here moves all of them.
std::string_view debug_text(Loader loader) { return loader == Loader::Forge ? "forge" : "neoforge"; }

// The switch has no default, so a compiler can warn about an enumerator left out; the return after
// it serves values outside the enumeration.
std::string_view error_text(ForgeError e) {
  switch (e) {
    case ForgeError::ForgeVersionNotFound:
      return "Forge version not found";
    case ForgeError::NoForgeProfiles:
      return "No forge profiles found";
    case ForgeError::ForgeBuildTooOld:
      return "Forge build too old for this launcher";
    case ForgeError::InstallerNotFound:
      return "No installer is published for the Forge build";
  }
  return "Forge error";
}

Error forge_version_not_found(std::string_view version, std::string_view game_version) {
  return Error::module(ForgeError::ForgeVersionNotFound,
                       fmt::format("Forge version {} not found for minecraft {}", version, game_version));
}

// The server's answer is kept in the text, so the log still shows which status led here.
Error installer_not_found(Loader loader, std::string_view installer_version, const Error& answer) {
  return Error::module(ForgeError::InstallerNotFound, fmt::format("No installer is published for {} {}: {}",
                                                                  display_text(loader), installer_version,
                                                                  answer.to_string()));
}

Error forge_build_too_old(std::string_view installer_version) {
  return Error::module(ForgeError::ForgeBuildTooOld,
                       fmt::format("Forge {} is too old for this launcher", installer_version));
}

// Gives true only on proof. A profile that does not parse, or has no `versionInfo` object, gives
// false, and `install_forge` then runs the installer.
bool profile_writes_standalone_document(std::string_view install_profile) {
  auto profile = json::parse(install_profile);
  if (!profile) return false;
  const json::Value* document = profile->find("versionInfo");
  if (document == nullptr || !document->is_object()) return false;
  // A key set to JSON null counts as absent.
  auto present = [&](std::string_view key) {
    const json::Value* v = document->find(key);
    return v != nullptr && !v->is_null();
  };
  // A document with a parent can take the missing parts from it, so `inheritsFrom` alone gives
  // false. Without a parent it needs both other keys: one with `assetIndex` but no `downloads`
  // gives true.
  return !present("inheritsFrom") && (!present("assetIndex") || !present("downloads"));
}

// Forge builds are published under both versions, as in 1.20.1-47.2.0; a NeoForge build stands
// alone, as in 21.1.77, and `game_version` is then unused.
std::string installer_version_text(Loader loader, std::string_view game_version, std::string_view loader_version) {
  if (loader == Loader::Forge) return fmt::format("{}-{}", game_version, loader_version);
  return std::string(loader_version);
}

// For example `forge-1.20.1-47.2.0-installer.jar`. The same name serves in the URL and in the work
// directory.
std::string installer_file_name(Loader loader, std::string_view installer_version) {
  return fmt::format("{}-{}-installer.jar", debug_text(loader), installer_version);
}

std::string installer_url(Loader loader, std::string_view repository_base, std::string_view installer_version) {
  while (repository_base.ends_with('/')) repository_base.remove_suffix(1);
  // Both paths start with "/", which is why trailing slashes were cut from the base. The NeoForge
  // path brings its own "/releases", so the base must not end in it.
  const std::string_view path =
      loader == Loader::Forge ? "/net/minecraftforge/forge/" : "/releases/net/neoforged/neoforge/";
  // Version and file name are encoded one by one, so the slashes that separate them stay as they
  // are. Forge 1.20.1-47.2.0 ends in `/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar`.
  return fmt::format("{}{}{}/{}", repository_base, path, http::percent_encode(installer_version),
                     http::percent_encode(installer_file_name(loader, installer_version)));
}

namespace {

// The digest of a ".sha1" file: its first word, lower-cased; none when it is
// not 40 hexadecimal characters.
std::optional<std::string> published_digest(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Stops at the first white space, so a line of digest and file name yields the digest alone.
  // Lower case matters because the caller compares digests as text.
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) break;
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // SHA-1 has 20 bytes, two characters each. An empty text ends here as well, with a word of
  // length 0.
  if (word.size() != 40) return std::nullopt;
  for (char c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return word;
}

Result<std::filesystem::path> write_file(std::filesystem::path path, const http::Bytes& bytes) {
  auto written = utils::write_file_atomic(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!written) return fail(std::move(written.error()));
  return path;
}

}  // namespace

// Leaves a file in `work_dir` only when its bytes match the published digest. The installer's file
// name is joined to the directory unchecked, so the caller must have checked it, as
// `install_forge` does.
asio::awaitable<Result<std::filesystem::path>> download_forge_installer(Loader loader, std::string installer_version,
                                                                        std::filesystem::path work_dir,
                                                                        std::string repository_base,
                                                                        asio::any_io_executor blocking,
                                                                        http::ProxySettings proxies,
                                                                        http::RequestLimits limits) {
  const std::string url = installer_url(loader, repository_base, installer_version);
  http::ClientOptions options;
  options.proxies = std::move(proxies);
  auto client = http::Client::create(std::move(options));
  if (!client) co_return fail(std::move(client.error()));
  // The small digest comes first: without a usable one the call ends before the large download. A
  // 404 for the digest reaches `install_forge` just like one for the jar.
  auto digest_text = co_await (*client)->get_text(url + ".sha1", limits.small());
  if (!digest_text) co_return fail(std::move(digest_text.error()));
  const auto expected = published_digest(*digest_text);
  if (!expected) co_return fail_text(fmt::format("No valid SHA-1 published for {}", url));
  auto bytes = co_await (*client)->get_bytes(url, limits.large());
  if (!bytes) co_return fail(std::move(bytes.error()));
  files::Sha1 sha;
  sha.update(*bytes);
  const std::string actual = sha.hex_digest();
  // Compared in memory, before anything is written, so a damaged download never lies under the
  // installer's name.
  if (actual != *expected) {
    co_return fail_text(fmt::format("SHA-1 mismatch for {}: expected {}, got {}", url, *expected, actual));
  }
  auto target = work_dir / installer_file_name(loader, installer_version);
  // The shared pointer lets the lambda be copied without copying the whole jar, and keeps the
  // bytes alive until the write has run.
  auto content = std::make_shared<http::Bytes>(std::move(*bytes));
  auto write = [target, content] { return write_file(target, *content); };
  co_return co_await runtime::run_blocking(blocking, write);
}

namespace {

// `working_dir` is dereferenced without a test, so it must be set before this is called.
std::string describe_command(const platform::SpawnOptions& command) {
  std::string args;
  for (const auto& a : command.args) {
    if (!args.empty()) args += ", ";
    args += utils::quoted(a);
  }
  return fmt::format("Command {{ cwd: {}, program: {}, args: [{}] }}", utils::quoted(command.working_dir->string()),
                     utils::quoted(command.program), args);
}

// A process without an exit code was ended by a signal, and that number is shown instead.
std::string describe_output(const platform::CapturedOutput& output) {
  std::string status = output.status.code ? fmt::format("exit status: {}", *output.status.code)
                                          : fmt::format("signal: {}", output.status.signal.value_or(0));
  return fmt::format("Output {{ status: {}, stdout: {}, stderr: {} }}", status, text_or_bytes(output.stdout_text),
                     text_or_bytes(output.stderr_text));
}

}  // namespace

namespace {

// run_forge_command; the installer receives `lock_fd` (the work directory's
// lock) when one is given.
asio::awaitable<Result<void>> run_installer(fs::path java, fs::path installer, fs::path work_dir,
                                            std::optional<int> lock_fd) {
  // All three paths are made absolute because the process starts in the work directory, where a
  // relative path would point elsewhere. A path that does not exist fails here, before anything is
  // started.
  auto java_abs = to_abs_path_str(java);
  if (!java_abs) co_return fail(std::move(java_abs.error()));
  auto dir_abs = to_abs_path_str(work_dir);
  if (!dir_abs) co_return fail(std::move(dir_abs.error()));
  auto installer_abs = to_abs_path_str(installer);
  if (!installer_abs) co_return fail(std::move(installer_abs.error()));

  platform::SpawnOptions command;
  command.program = *java_abs;
  command.working_dir = fs::path(*dir_abs);
  // The "." is the install target and means the work directory, since that is the process's
  // current one.
  command.args = {"-jar", *installer_abs, "--installClient", "."};
  command.pass_fd = lock_fd;
  LOG.info("Running forge installer: {}", describe_command(command));
  auto first = co_await platform::run_captured_async(command);
  if (!first) co_return fail(std::move(first.error()));
  if (first->status.success()) co_return Result<void>{};

  // Invalid bytes are replaced rather than refused, so stray output cannot hide the message
  // searched for.
  std::string errors = utils::utf8_lossy(first->stderr_text);
  // Only an installer that does not know the option gets a second run. Any other failure is final
  // and is returned as its error output.
  if (errors.find(INSTALL_CLIENT_UNKNOWN) == std::string::npos) {
    LOG.error("Command failed: {}", describe_output(*first));
    co_return fail_text(std::move(errors));
  }
  LOG.info("Retrying without '--installClient' argument.");
  // Only the arguments change; the working directory and the passed descriptor stay set for the
  // second run.
  command.args = {"-jar", *installer_abs};
  auto second = co_await platform::run_captured_async(command);
  if (!second) co_return fail(std::move(second.error()));
  if (second->status.success()) co_return Result<void>{};
  co_return fail_text("Command failed: " + utils::utf8_lossy(second->stderr_text));
}

}  // namespace

// Runs the installer without handing it a lock descriptor, so any locking is left to the caller.
asio::awaitable<Result<void>> run_forge_command(fs::path java, fs::path installer, fs::path work_dir) {
  co_return co_await run_installer(std::move(java), std::move(installer), std::move(work_dir), std::nullopt);
}

namespace {

// An empty file gives an empty string, not an error: inserting nothing sets the fail bit of
// `text`, while only `in` is tested.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::system(errno, path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(Error::system(errno, path.string()));
  std::string content = std::move(text).str();
  if (!utils::is_valid_utf8(content)) return fail_text("stream did not contain valid UTF-8");
  return content;
}

// Whether an entry of any kind exists at `path` (links followed); an error
// other than "not there" is returned.
Result<bool> entry_exists(const fs::path& path) {
  std::error_code ec;
  const bool there = fs::exists(path, ec);
  // `exists` clears `ec` for a path that is merely missing. An error left here means the answer is
  // unknown, for example below a directory that may not be searched.
  if (ec) return fail(Error::system(ec, path.string()));
  return there;
}

}  // namespace

// Has two ways in, a full install or a finished one found by its mark, and one way out: both read
// the id from the profiles file. A failure before the mark is written makes the next call install
// again.
asio::awaitable<Result<std::string>> install_forge(fs::path work_dir, fs::path java_dir, std::string loader_version,
                                                   progress::SharedProgressBar<std::string> progress,
                                                   version::version_metadata::VersionMetadata game_version,
                                                   Loader loader, InstallEnv env) {
  std::error_code ec;
  // Comes first because the lock and every file below need the directory; one that already exists
  // is no error.
  fs::create_directories(work_dir, ec);
  if (ec) co_return fail(Error::system(ec, work_dir.string()));
  const fs::path lock_file = work_dir / "forge.lock";
  const fs::path profiles_file = work_dir / "launcher_profiles.json";
  auto complete = entry_exists(lock_file);
  if (!complete) co_return fail(std::move(complete.error()));

  // Held until the install has ended: no second installer in this directory.
  std::optional<platform::DirectoryLock> lock;
  if (*complete) {
    LOG.info("Forge {} already present, skipping installation", loader_version);
  } else {
    auto locked = platform::DirectoryLock::try_lock(work_dir);
    if (!locked) co_return fail(std::move(locked.error()));
    // Declared outside the branch and filled here, so the lock outlives the block and still holds
    // while the id is read and the mark is written.
    lock.emplace(std::move(*locked));

    // The installer first: what its profile says is known before any Java
    // is looked for or downloaded.
    LOG.info("Downloading forge installer");
    const std::string installer_version = installer_version_text(loader, game_version.id, loader_version);
    // The jar's name is one file in the work directory.
    auto valid_jar = check_name(installer_file_name(loader, installer_version));
    if (!valid_jar) co_return fail(std::move(valid_jar.error()));
    const std::string& repository = loader == Loader::Forge ? env.forge_maven_url : env.neoforge_maven_url;
    auto installer = co_await download_forge_installer(loader, installer_version, work_dir, repository, env.blocking,
                                                       env.proxies, env.limits);
    if (!installer) {
      // The repository has no installer for the build (or no digest beside it).
      const auto status = installer.error().http_status();
      // Only these two statuses say that the file does not exist. Others, and failures to connect,
      // are passed on unchanged because they tell nothing about the build.
      if (status == 404 || status == 410) co_return fail(installer_not_found(loader, installer_version, installer.error()));
      co_return fail(std::move(installer.error()));
    }
    auto read_profile = [path = *installer] {
      return archive::read_zip_entry(path, "install_profile.json", MAX_PROFILE_BYTES);
    };
    auto profile = co_await runtime::run_blocking(env.blocking, read_profile);
    // An archive that cannot be read ends the install, but one that merely lacks the entry goes on
    // to be run.
    if (!profile) co_return fail(std::move(profile.error()));
    // The oldest installers write a document this launcher cannot play: not run.
    if (*profile && profile_writes_standalone_document(**profile)) {
      co_return fail(forge_build_too_old(installer_version));
    }

    // Used when the game's document names no Java version; otherwise its major version is taken,
    // so 17 becomes "17".
    std::string java_version = "8";
    if (game_version.java_version) {
      java_version = std::to_string(game_version.java_version->major_version);
    } else {
      LOG.warn("Java version not found, using default");
    }
    LOG.info("Getting java {}", java_version);
    // Whatever the reason for a failed search, it leads to the download; only the download's own
    // error is returned.
    auto found = co_await java::get_java(env.java, java_version, java_dir);
    fs::path java;
    if (found) {
      java = found->path;
    } else {
      LOG.info("Java installation not found, downloading");
      auto downloaded = co_await java::download_java(env.java, env.java_download, java_version, java_dir, progress);
      if (!downloaded) co_return fail(std::move(downloaded.error()));
      java = downloaded->path;
    }

    // The id becomes a folder name in the next step, so it is checked before the path is built.
    auto game_dir = paths::check_component(game_version.id);
    if (!game_dir) co_return fail(std::move(game_dir.error()));
    fs::create_directories(work_dir / "versions" / game_version.id, ec);
    if (ec) co_return fail(Error::system(ec, (work_dir / "versions" / game_version.id).string()));
    // Written anew for each attempt, which drops entries left by an interrupted run: the profile
    // read below then comes from this one. Forge's installer also expects this file in its target
    // directory.
    auto written = utils::write_file_atomic(profiles_file, EMPTY_LAUNCHER_PROFILES);
    if (!written) co_return fail(std::move(written.error()));

    // The installer holds the lock too: it lasts while either process lives.
    auto ran = co_await run_installer(java, *installer, work_dir, lock->native_handle());
    if (!ran) co_return fail(std::move(ran.error()));
  }

  // A skipped install depends on this file as well: with `forge.lock` kept but the profiles file
  // removed, the call fails here.
  auto text = read_text(profiles_file);
  if (!text) co_return fail(std::move(text.error()));
  auto profiles = json::read<LauncherProfiles>(*text);
  if (!profiles) co_return fail(std::move(profiles.error()));
  // Guards the `begin()` below, which must not be dereferenced on an empty container.
  if (profiles->profiles.empty()) co_return fail(Error::module(ForgeError::NoForgeProfiles));
  std::string id = profiles->profiles.begin()->second.last_version_id;
  // The id names a folder and a file below the work and launcher directories.
  auto valid = check_name(id);
  if (!valid) co_return fail(std::move(valid.error()));

  // Already there after a skipped install. After a fresh one it is written only now that the id
  // has been read and checked, so a run that left no usable profile is not taken for finished.
  auto marked = entry_exists(lock_file);
  if (!marked) co_return fail(std::move(marked.error()));
  if (!*marked) {
    // The file stays empty because only its existence is ever tested.
    auto created = utils::write_file_atomic(lock_file, "");
    if (!created) co_return fail(std::move(created.error()));
  }
  co_return id;
}

// `canonical` also resolves links and needs the path to exist, so a missing file is reported here
// with its path.
Result<std::string> to_abs_path_str(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::system(ec, path.string()));
  return utils::utf8_lossy(canonical.native());
}

}  // namespace shared::loader_generator::forge
