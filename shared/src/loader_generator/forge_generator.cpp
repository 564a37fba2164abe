// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/forge_generator.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "files.hpp"
#include "loader_generator/forge_catalog.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "utils/atomic_write.hpp"
#include "utils/debug_text.hpp"

namespace shared::loader_generator::forge {

namespace fs = std::filesystem;

namespace {

// Produces a Forge or NeoForge version below an output directory from a game version and an
// optional loader version. `generate` loads the game's own document, lets `get_forge_version`
// settle the loader version against the online catalogs, and has `install_forge` fill a work
// directory. The installed version document is copied out before it is read back, and the library
// jars are listed relative to the work directory so that they land at the same relative places in
// the shared one. Copies go through `place_copy`, and `generate` hands the copying and searching
// to the blocking executor.
constexpr logs::Target LOG{"shared::loader_generator::forge"};

// `given` is what the caller asked for, not the candidate that was looked up: a recommended build
// absent from the maven catalog is reported as "default".
Error not_listed(Loader loader, const std::optional<std::string>& given, const std::string& mc) {
  const std::string shown = given.value_or("default");
  LOG.error("{} version {} not found for minecraft {}", display_text(loader), shown, mc);
  return forge_version_not_found(shown, mc);
}

std::string debug_list(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& p : paths) texts.push_back(p.string());
  return utils::quoted_list(texts);
}

// Puts a copy of `source` at `destination` by a rename, never by writing
// into the file there: a game that has the old file open (a library jar)
// reads it whole to its end. A regular file there with the same size and
// SHA-1 is left as it is. The copy takes the source's permission bits.
Result<void> place_copy(const fs::path& source, const fs::path& destination) {
  // `stat` follows a link at the source, while `lstat` below does not at the destination: a link
  // there is not a regular file, so it never counts as an equal copy.
  struct stat from {};
  if (::stat(source.c_str(), &from) != 0) return fail(last_system_error(source.string()));
  struct stat there {};
  // Sizes are compared first, so files of different length are not hashed.
  if (::lstat(destination.c_str(), &there) == 0 && S_ISREG(there.st_mode) && there.st_size == from.st_size) {
    auto theirs = files::sha1_of_file(destination);
    auto ours = files::sha1_of_file(source);
    if (!ours) return fail(std::move(ours.error()));
    // A destination that cannot be hashed is no error, it is just replaced; a source that cannot
    // be hashed has already ended the call.
    if (theirs && *theirs == *ours) return {};
  }
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(last_system_error(source.string()));
  // Closes the source on every way out, the error returns of the read loop included.
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{in};
  // The mask keeps the nine permission bits and drops the file type, set-id and sticky bits: a
  // mode of 0104755 becomes 0755.
  auto out = utils::AtomicFile::create(destination, from.st_mode & 0777);
  if (!out) return fail(std::move(out.error()));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A signal that arrives before any byte was read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error(source.string()));
    if (n == 0) break;
    if (auto put = out->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !put) return put;
  }
  // Every error return above leaves before this line, so a copy that was cut short is not
  // committed.
  return out->commit(false);
}

// Places every library at the same relative path below `root`; the
// destinations in order. The first failure stops the placing.
Result<std::vector<fs::path>> copy_libraries(const fs::path& from, const std::vector<fs::path>& rel,
                                             const fs::path& root) {
  std::vector<fs::path> copied;
  for (const auto& r : rel) {
    const fs::path destination = root / r;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(Error::system(ec, destination.parent_path().string()));
    if (auto placed = place_copy(from / r, destination); !placed) return fail(std::move(placed.error()));
    // Jars that `place_copy` left untouched are listed too, so the result names every library, new
    // or not.
    copied.push_back(destination);
  }
  return copied;
}

// Copies the installed version document over D/versions/<id>/<id>.json.
// The source must be a regular file itself, not a link.
Result<void> copy_version_file(const fs::path& source, const fs::path& versions_dir, const std::string& id) {
  std::error_code ec;
  // `symlink_status` looks at the entry itself. `ec` then tells a lookup that failed from an entry
  // of the wrong kind, such as a link or a directory.
  if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
    if (ec) return fail(Error::system(ec, source.string()));
    return fail_text(fmt::format("Not a regular file: {}", source.string()));
  }
  auto rel = paths::get_rel_metadata_path(id);
  if (!rel) return fail(std::move(rel.error()));
  auto destination = paths::parent_created(versions_dir / *rel);
  if (!destination) return fail(std::move(destination.error()));
  return place_copy(source, *destination);
}

}  // namespace

// For either loader a candidate is chosen first and then returned only if the catalog lists it.
// For Forge the answer can be longer than the candidate: if 1.7.10 lists 10.13.4.1614 as
// 1.7.10-10.13.4.1614-1.7.10, then 10.13.4.1614-1.7.10 comes back, and that longer text goes on
// into the work directory and installer names.
asio::awaitable<Result<std::string>> get_forge_version(Loader loader, std::string mc,
                                                       std::optional<std::string> loader_version, CatalogBases bases) {
  if (loader == Loader::Forge) {
    auto promotions = co_await ForgePromotions::fetch(bases.forge_files_url, bases.proxies, bases.limits);
    if (!promotions) co_return fail(std::move(promotions.error()));
    std::string candidate;
    if (loader_version) {
      candidate = *loader_version;
    } else {
      LOG.info("Version not set, using \"{}\"", "recommended");
      auto recommended = promotions->get_latest_version(mc, "recommended");
      if (!recommended) co_return fail(forge_version_not_found("recommended", mc));
      candidate = *recommended;
    }
    auto maven = co_await ForgeMavenMetadata::fetch(bases.forge_files_url, bases.proxies, bases.limits);
    if (!maven) co_return fail(std::move(maven.error()));
    if (auto listed = maven->listed_version(mc, candidate)) co_return std::move(*listed);
    co_return fail(not_listed(loader, loader_version, mc));
  }

  auto metadata = co_await NeoforgeMavenMetadata::fetch(bases.neoforge_maven_url, bases.proxies, bases.limits);
  if (!metadata) co_return fail(std::move(metadata.error()));
  std::string candidate;
  if (loader_version) {
    candidate = *loader_version;
  } else {
    LOG.info("Version not set, using latest");
    auto list = metadata->get_matching_versions(mc);
    // The fold below needs a non-empty list.
    if (list.empty()) co_return fail(forge_version_not_found("neoforge:latest", mc));
    // Numbers decide, not text: 21.1.77 beats 21.1.9, although it sorts before it as text.
    candidate = highest_numeric_version_fold(std::move(list));
  }
  // Decides for a version the caller gave; one picked above already comes from this metadata.
  if (metadata->has_version(candidate)) co_return candidate;
  co_return fail(not_listed(loader, loader_version, mc));
}

Result<std::vector<fs::path>> find_library_jars(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return found;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return fail(Error::system(ec, root.string()));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Error::system(ec, root.string()));
    const auto& entry = *it;
    std::error_code status_ec;
    // `is_regular_file` follows links, hence the second test. An entry whose status cannot be read
    // gives false and is skipped without ending the walk.
    if (!entry.is_regular_file(status_ec) || entry.is_symlink(status_ec)) continue;
    if (entry.path().extension() != ".jar") continue;
    // Worked out from the path texts alone: `<root>/a/b/c.jar` gives `a/b/c.jar`, which
    // `copy_libraries` joins to both the source and the target root.
    found.push_back(entry.path().lexically_relative(root));
  }
  // An `increment` that fails turns the iterator into the end one, so the loop stops without
  // entering its body again; without this test a partial list would pass as complete.
  if (ec) return fail(Error::system(ec, root.string()));
  return found;
}

// The first failing step ends the call, and files placed until then stay where they are. The
// lambdas capture locals by reference, which holds because each one is awaited before the
// coroutine goes on.
asio::awaitable<Result<GeneratorResult>> ForgeGenerator::generate(fs::path output_dir) const {
  const auto shown = display_text(loader);
  const std::string mc = version_info.id;
  LOG.info("Generating {} instance \"{}\", minecraft version {}", shown, name, mc);
  LOG.info("Downloading vanilla version metadata");
  auto versions_dir = paths::get_versions_dir(output_dir);
  if (!versions_dir) co_return fail(std::move(versions_dir.error()));
  auto game = co_await read_game_version(version_info, *versions_dir, env);
  if (!game) co_return fail(std::move(game.error()));

  CatalogBases bases{env.forge_files_url, env.neoforge_maven_url, env.download.proxies, env.limits};
  auto version = co_await get_forge_version(loader, mc, loader_version, std::move(bases));
  if (!version) co_return fail(std::move(version.error()));
  const std::string v = *version;
  LOG.info("Using {} version {}", shown, v);

  // mc and v name one folder below D/.forge (or .neoforge).
  const std::string work_name = mc + "-" + v;
  auto valid_work = check_name(work_name);
  if (!valid_work) co_return fail(std::move(valid_work.error()));
  // For example `.forge/1.20.1-47.2.0`: with both versions in the name, two builds do not share a
  // work directory.
  const fs::path work_dir = output_dir / fmt::format(".{}", debug_text(loader)) / work_name;
  auto java_dir = paths::get_java_dir(output_dir);
  if (!java_dir) co_return fail(std::move(java_dir.error()));

  InstallEnv install;
  install.forge_maven_url = env.forge_maven_url;
  install.neoforge_maven_url = env.neoforge_maven_url;
  install.blocking = env.download.blocking;
  install.proxies = env.download.proxies;
  install.limits = env.limits;
  install.java = env.java;
  // An executor set for Java itself wins; the download one only fills the gap.
  if (!install.java.blocking) install.java.blocking = env.download.blocking;
  install.java_download = env.java_download;
  // `*game` is copied here, since the result still needs it at the end.
  auto id = co_await install_forge(work_dir, *java_dir, v, progress, *game, loader, std::move(install));
  if (!id) co_return fail(std::move(id.error()));

  // Neither the installed id nor the document's own id may be one the
  // instance inherits: the copy and the save would replace a shared document.
  auto own = check_loader_id(*id, {game->id});
  if (!own) co_return fail(std::move(own.error()));
  const auto blocking = env.download.blocking;
  LOG.info("Copying version metadata");
  // True means the document already below the versions directory stays as it is: the copy, the
  // check of its own id and the save are skipped, and the record is read from it.
  auto check = [&]() { return env.recorded.keeps(*versions_dir, *id); };
  const bool keep = co_await runtime::run_blocking(blocking, check);
  if (!keep) {
    const fs::path source = work_dir / "versions" / *id / (*id + ".json");
    auto copy = [&]() { return copy_version_file(source, *versions_dir, *id); };
    auto copied = co_await runtime::run_blocking(blocking, copy);
    if (!copied) co_return fail(std::move(copied.error()));
  }
  auto record = co_await VersionMetadata::read_local(*versions_dir, *id, blocking);
  if (!record) co_return fail(std::move(record.error()));
  // The document's own id can differ from the folder's, so passing the first check is not enough.
  // It is compared with the game's id and also with the parent the document names, which may be
  // another one.
  if (!keep) {
    std::vector<std::string> inherited{game->id};
    if (record->inherits_from) inherited.push_back(*record->inherits_from);
    auto own_record = check_loader_id(record->id, inherited);
    if (!own_record) co_return fail(std::move(own_record.error()));
  }

  const fs::path work_libraries = work_dir / "libraries";
  auto find = [&]() { return find_library_jars(work_libraries); };
  auto jars = co_await runtime::run_blocking(blocking, find);
  if (!jars) co_return fail(std::move(jars.error()));
  LOG.info("Found {} extra {} libs", jars->size(), shown);
  LOG.debug("Extra {} libs: {}", shown, debug_list(*jars));
  auto libraries_dir = paths::get_libraries_dir(output_dir);
  if (!libraries_dir) co_return fail(std::move(libraries_dir.error()));
  auto copy_all = [&]() { return copy_libraries(work_libraries, *jars, *libraries_dir); };
  auto extra = co_await runtime::run_blocking(blocking, copy_all);
  if (!extra) co_return fail(std::move(extra.error()));

  if (!keep) {
    // Saved under the document's own id, which must name one folder too.
    auto valid = check_name(record->id);
    if (!valid) co_return fail(std::move(valid.error()));
    auto saved = co_await record->save(*versions_dir, blocking);
    if (!saved) co_return fail(std::move(saved.error()));
  }
  LOG.info("{} version \"{}\" generated", shown, name);
  GeneratorResult result;
  // The game's document comes first, the loader's after it. Both are moved out, so neither may be
  // used below.
  result.metadata.push_back(std::move(*game));
  result.metadata.push_back(std::move(*record));
  result.extra_libs = std::move(*extra);
  co_return result;
}

}  // namespace shared::loader_generator::forge
