// Asio's coroutine frames trip a false g++ 12 warning at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Instance creation and the per-version catalog task of the new-instance window.
#include <memory>

#include "app/new_instance_state.hpp"
#include "generate/extra.hpp"
#include "generate/manifest.hpp"
#include "logs.hpp"
#include "loader_generator/fabric.hpp"
#include "loader_generator/forge_generator.hpp"
#include "loader_generator/vanilla.hpp"
#include "runtime/runtime.hpp"
#include "utils/network.hpp"

namespace launcher::app {

namespace fs = std::filesystem;
namespace lg = shared::loader_generator;
using shared::version::version_manifest::VersionInfo;

namespace {
// The same target text as the window code uses, so messages from both appear under one name.
constexpr shared::logs::Target LOG{"launcher::app::new_instance_state"};

// Wraps the Fabric list in the window's per-version type and passes a failure on unchanged, which
// lets the window tell a missing connection from other errors.
asio::awaitable<PerVersionResult> per_version_task(std::string fabric_meta_url, std::string game_version,
                                                   shared::http::ProxySettings proxies) {
  auto list = co_await lg::fabric::FabricVersionsMeta::fetch(std::move(fabric_meta_url), std::move(game_version),
                                                             std::move(proxies));
  if (!list) co_return shared::fail(std::move(list.error()));
  PerVersionMetadata meta;
  meta.fabric_versions = std::move(*list);
  co_return meta;
}
}  // namespace

bool is_valid_instance_name(std::string_view name) { return lg::is_valid_instance_name(name); }

// Reduces an error to what the window can explain. The connection test comes first, so a
// connection failure reads as Offline whichever step of the creation met it.
CreateStatus create_status_of(const shared::Error& error) {
  if (shared::utils::is_connect_error(error)) return CreateStatus::Offline;
  if (error.is(lg::forge::ForgeError::ForgeBuildTooOld)) return CreateStatus::TooOld;
  // Two different causes share one status, because for the user both mean that the chosen build
  // cannot be obtained.
  if (error.is(lg::forge::ForgeError::InstallerNotFound) || error.is(lg::forge::ForgeError::ForgeVersionNotFound)) {
    return CreateStatus::NotFound;
  }
  return CreateStatus::Error;
}

// The steps run in a fixed order and the first failure ends the work with its own error. The
// arguments are taken by value because the coroutine outlives the call that created it.
asio::awaitable<CreateResult> create_new_instance(NewInstanceParams params, std::vector<VersionInfo> manifest_versions,
                                                  fs::path launcher_dir, lg::GeneratorEnv env) {
  const VersionInfo* found = nullptr;
  for (const auto& v : manifest_versions) {
    // An exact comparison with the first match winning; "1.20" does not find "1.20.1".
    if (v.id == params.game_version) {
      found = &v;
      break;
    }
  }
  if (!found) co_return shared::fail(shared::Error::module(lg::VanillaGeneratorError::VersionNotFound));
  // A copy, since the generator takes ownership of its version info while the found pointer refers
  // into the list.
  VersionInfo version_info = *found;
  // Read out now, because env is moved into the generator below and the later steps still need
  // this value.
  const auto blocking = env.download.blocking;

  std::unique_ptr<lg::VersionGenerator> generator;
  if (params.loader == "Vanilla") {
    // A leftover loader version is harmless for Vanilla, so it gives a warning and the creation
    // goes on.
    if (!params.loader_version.empty()) LOG.warn("Ignoring loader version for vanilla version");
    // The name is passed without a move here and in the other branches, as the name check, the
    // extra metadata and the final entry use it again.
    generator = std::make_unique<lg::vanilla::VanillaGenerator>(params.name, std::move(version_info), std::move(env));
  } else if (params.loader == "Fabric") {
    generator = std::make_unique<lg::fabric::FabricGenerator>(params.name, std::move(version_info),
                                                              params.loader_version, std::move(env));
  } else if (params.loader == "Forge" || params.loader == "NeoForge") {
    // One generator serves both loaders and is told by this value which one to handle. The outer
    // condition has admitted only two texts, so anything but "Forge" is NeoForge here.
    const auto loader = params.loader == "Forge" ? lg::forge::Loader::Forge : lg::forge::Loader::NeoForge;
    auto progress = std::make_shared<const shared::progress::NoProgressBar<std::string>>();
    generator = std::make_unique<lg::forge::ForgeGenerator>(params.name, std::move(version_info), params.loader_version,
                                                            std::move(progress), loader, std::move(env));
  } else {
    // The comparison is case-sensitive, so "forge" or an empty text ends up here.
    co_return shared::fail_text("Unknown loader");
  }
  // Must stay ahead of generate, which works below the launcher folder with this name. Coming
  // after the loader choice, it lets an unknown loader be reported before a bad name.
  auto valid = lg::check_instance_name(params.name);
  if (!valid) co_return shared::fail(std::move(valid.error()));

  // The folder is not moved, because two later steps need it as well.
  auto generated = co_await generator->generate(launcher_dir);
  if (!generated) co_return shared::fail(std::move(generated.error()));

  shared::generate::extra::ExtraMetadataGenerator extra;
  extra.name = params.name;
  // Hands over the additional libraries the generator reported, so they are recorded with the
  // instance's extra metadata.
  extra.extra_forge_libs = generated->extra_libs;
  auto written = co_await extra.generate(launcher_dir, blocking);
  if (!written) co_return shared::fail(std::move(written.error()));

  // An empty optional: no base is given for the entry. It is a named local so that it exists for
  // the whole of the awaited call.
  std::optional<std::string> no_base;
  // The last use of the folder and of the generated metadata, so both can be moved. The result is
  // returned as it is, whether it holds the entry or an error.
  co_return co_await shared::generate::manifest::get_version_info(std::move(launcher_dir), params.name,
                                                                  std::move(generated->metadata), no_base, blocking);
}

BackgroundTask<CreateResult> start_create_instance(shared::runtime::Runtime& runtime, NewInstanceParams params,
                                                   std::vector<VersionInfo> manifest_versions, fs::path launcher_dir,
                                                   lg::GeneratorEnv env, gui::Repaint repaint) {
  // Only builds the coroutine, with all inputs moved into it, so the task depends on nothing the
  // window may change meanwhile.
  auto work = create_new_instance(std::move(params), std::move(manifest_versions), std::move(launcher_dir), std::move(env));
  // The callback owns its repaint handle, and the repaint gives the window a frame in which to
  // take the result.
  return BackgroundTask<CreateResult>::with_callback(std::move(work), runtime,
                                                     [repaint = std::move(repaint)] { repaint.request(); });
}

// Called again for each newly chosen game version or retry. The name is moved into the work, so a
// later change of the selection does not affect a fetch under way.
BackgroundTask<PerVersionResult> fetch_per_version_metadata(shared::runtime::Runtime& runtime, gui::Repaint repaint,
                                                            std::string fabric_meta_url, std::string game_version,
                                                            shared::http::ProxySettings proxies) {
  auto work = per_version_task(std::move(fabric_meta_url), std::move(game_version), std::move(proxies));
  return BackgroundTask<PerVersionResult>::with_callback(std::move(work), runtime,
                                                         [repaint = std::move(repaint)] { repaint.request(); });
}

}  // namespace launcher::app
