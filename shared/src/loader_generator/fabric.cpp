// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "loader_generator/fabric.hpp"

#include <fmt/format.h>

#include "logs.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"

namespace shared::loader_generator::fabric {

namespace fs = std::filesystem;

namespace {

constexpr logs::Target LOG{"shared::loader_generator::fabric"};

// Builds a new client on each call, with every option but the proxies left at its default.
Result<std::shared_ptr<http::Client>> new_client(const http::ProxySettings& proxies) {
  http::ClientOptions options;
  options.proxies = proxies;
  return http::Client::create(std::move(options));
}

// Drops all trailing slashes, so "base//" gives "base" and the paths appended later can begin with
// their own slash.
std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::string_view error_text(FabricGeneratorError e) {
  switch (e) {
    case FabricGeneratorError::NoVersionsFound:
      return "No Fabric versions found";
  }
  // Reached only by a value outside the enumerators.
  return "No Fabric versions found";
}

Error no_versions_found(std::string_view game_version) {
  return Error::module(FabricGeneratorError::NoVersionsFound,
                       fmt::format("No Fabric versions found for game version {}", game_version));
}

// Keeps the order of the list, so the first entry is still the latest version.
std::vector<std::string> FabricVersionsMeta::loader_versions() const {
  std::vector<std::string> out;
  out.reserve(versions.size());
  for (const auto& v : versions) out.push_back(v.loader.version);
  return out;
}

// The reply is a bare JSON array, so it is read as a vector first and then wrapped.
Result<FabricVersionsMeta> FabricVersionsMeta::parse(std::string_view text) {
  auto list = json::read<std::vector<FabricVersionMeta>>(text);
  if (!list) return fail(std::move(list.error()));
  FabricVersionsMeta meta;
  meta.versions = std::move(*list);
  return meta;
}

// The strings are taken by value so that the coroutine owns them while it is suspended. An empty
// list counts as success here; generate is what turns it into an error.
asio::awaitable<Result<FabricVersionsMeta>> FabricVersionsMeta::fetch(std::string meta_base, std::string game_version,
                                                                      http::ProxySettings proxies,
                                                                      http::RequestLimits limits) {
  auto client = new_client(proxies);
  if (!client) co_return fail(std::move(client.error()));
  const std::string url = loader_list_url(meta_base, game_version);
  auto body = co_await (*client)->get_text(url, limits.small());
  if (!body) co_return fail(std::move(body.error()));
  auto meta = parse(*body);
  if (!meta) {
    // A body that does not parse is reported as an HTTP error with the URL, keeping only the text
    // of the parse error.
    co_return fail(Error::http(HttpFailure{}, 0, "error decoding response body: " + meta.error().cause_text(), url));
  }
  co_return std::move(*meta);
}

// For base "base/" and version "1.20.1" the result is "base/v2/versions/loader/1.20.1".
std::string loader_list_url(std::string_view meta_base, std::string_view game_version) {
  return trimmed_base(meta_base) + "/v2/versions/loader/" + http::percent_encode(game_version);
}

// Passes the base on as it is, because loader_list_url already trims it and encodes the game
// version.
std::string profile_url(std::string_view meta_base, std::string_view game_version, std::string_view loader_version) {
  return loader_list_url(meta_base, game_version) + "/" + http::percent_encode(loader_version) + "/profile/json";
}

// Fetches and parses the profile, then checks its id before any path is built from it, and only
// then reads or writes the stored document. `env` is held by reference across every suspension, so
// the caller must keep it alive until the coroutine has finished.
asio::awaitable<Result<VersionMetadata>> download_fabric_metadata(std::string game_version, std::string loader_version,
                                                                  fs::path output_dir, const GeneratorEnv& env) {
  auto client = new_client(env.download.proxies);
  if (!client) co_return fail(std::move(client.error()));
  auto body = co_await (*client)->get_text(profile_url(env.fabric_meta_url, game_version, loader_version),
                                           env.limits.small());
  if (!body) co_return fail(std::move(body.error()));
  auto profile = VersionMetadata::parse(*body);
  if (!profile) co_return fail(std::move(profile.error()));
  // The id names a directory and a file below the launcher directory.
  auto valid = check_name(profile->id);
  if (!valid) co_return fail(std::move(valid.error()));
  // The id is checked against the game version asked for and also against the parent the profile
  // itself names. The two are often equal, and the list then simply holds the name twice.
  std::vector<std::string> inherited{game_version};
  if (profile->inherits_from) inherited.push_back(*profile->inherits_from);
  auto own = check_loader_id(profile->id, inherited);
  if (!own) co_return fail(std::move(own.error()));
  auto versions_dir = paths::get_versions_dir(output_dir);
  if (!versions_dir) co_return fail(std::move(versions_dir.error()));
  auto blocking = env.download.blocking;
  // Captures by reference, which holds because versions_dir and profile live in this coroutine's
  // frame while it awaits the result.
  auto check = [&]() { return env.recorded.keeps(*versions_dir, profile->id); };
  const bool keep = co_await runtime::run_blocking(blocking, check);
  // The downloaded profile has served only for its id here; the caller gets the content of the
  // stored document instead.
  if (keep) co_return co_await VersionMetadata::read_local(std::move(*versions_dir), profile->id, blocking);
  // Saved before it is returned, so a caller that receives a new profile can rely on its save
  // having succeeded.
  auto saved = co_await profile->save(*versions_dir, blocking);
  if (!saved) co_return fail(std::move(saved.error()));
  co_return std::move(*profile);
}

// Runs in sequence: the game version's document, the choice of loader version, then the loader's
// profile. The first failure ends the run with its error. The coroutine reads the members through
// `this`, so the generator must outlive the awaitable.
asio::awaitable<Result<GeneratorResult>> FabricGenerator::generate(fs::path output_dir) const {
  const std::string game_version = version_info.id;
  LOG.info("Generating Fabric instance \"{}\", minecraft version {}", name, game_version);
  LOG.info("Downloading vanilla version metadata");
  auto versions_dir = paths::get_versions_dir(output_dir);
  if (!versions_dir) co_return fail(std::move(versions_dir.error()));
  // Gives up its versions_dir here; download_fabric_metadata works out the directory again from
  // output_dir.
  auto game = co_await read_game_version(version_info, std::move(*versions_dir), env);
  if (!game) co_return fail(std::move(game.error()));

  std::string loader;
  if (loader_version) {
    // A version given by the caller is used as it stands, without fetching the loader list; an
    // unknown one shows up only when its profile is requested.
    loader = *loader_version;
  } else {
    auto list = co_await FabricVersionsMeta::fetch(env.fabric_meta_url, game_version, env.download.proxies, env.limits);
    if (!list) co_return fail(std::move(list.error()));
    // An empty list parses without error, and front() on an empty vector is undefined, so this
    // check has to come first.
    if (list->versions.empty()) co_return fail(no_versions_found(game_version));
    loader = list->versions.front().loader.version;
    LOG.info("Loader version not specified, using latest version: {}", loader);
  }

  LOG.info("Downloading Fabric version metadata");
  auto fabric = co_await download_fabric_metadata(game_version, loader, output_dir, env);
  if (!fabric) co_return fail(std::move(fabric.error()));
  LOG.info("Fabric version \"{}\" generated", name);
  GeneratorResult result;
  // The game's document goes in first and the Fabric profile second.
  result.metadata.push_back(std::move(*game));
  result.metadata.push_back(std::move(*fabric));
  co_return result;
}

}  // namespace shared::loader_generator::fabric
