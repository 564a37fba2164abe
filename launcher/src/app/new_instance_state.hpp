// The main window's state for creating and deleting local instances: the
// delete-instance window, the creation task and its status, and the Fabric
// loader list of the chosen game version. The creation writes files only;
// the central panel adds the returned entry to the local instance list.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <functional>
#include <variant>
#include <vector>

#include "app/background_task.hpp"
#include "config/runtime_config.hpp"
#include "error.hpp"
#include "gui/window_context.hpp"
#include "lang.hpp"
#include "loader_generator/fabric.hpp"
#include "loader_generator/forge_catalog.hpp"
#include "loader_generator/generator.hpp"
#include "version/version_manifest.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

// ---- instance creation ----

// The new-instance window's choice.
struct NewInstanceParams {
  std::string game_version;    // id of an entry of the official version manifest
  std::string loader;          // "Vanilla", "Fabric", "Forge" or "NeoForge" (exact)
  std::string loader_version;  // may be empty
  std::string name;            // the new instance's name
};

// What the last finished creation reported: TooOld when the loader build's
// installer writes a version document this launcher cannot play, NotFound
// when the catalog does not list the build or its repository has no
// installer for it.
enum class CreateStatus : std::uint8_t { NoError = 0, Offline = 1, Error = 2, TooOld = 3, NotFound = 4 };

// The creation task's value: the new instance's entry for the local list.
using CreateResult = shared::Result<shared::version::version_manifest::VersionInfo>;

// Whether `name` may name a new instance: it becomes a file and a folder
// name, so empty, ".", "..", names holding "/", "\", NUL or other control
// characters are refused, and so are names too long for a file made from
// them (more than shared::loader_generator::MAX_INSTANCE_NAME_BYTES), and
// the names of the launcher's own folders below instances/. The window
// says "Invalid name" for a refused name and offers no Create button.
bool is_valid_instance_name(std::string_view name);

// The status a failed creation leaves: Offline for a connection failure,
// TooOld for a loader build too old to play, NotFound for one that is not
// listed or has no installer, else Error.
CreateStatus create_status_of(const shared::Error& error);

// Creates the instance's files below `launcher_dir` and returns its entry;
// changes no list. In order: the game version by exact id in
// `manifest_versions` ("Vanilla version not found"), the loader by exact
// text ("Unknown loader"; a loader version with "Vanilla" is logged as
// ignored), the instance name ("Invalid name: ..."), the generator, the
// extra metadata, the entry. Files of local instances recorded in
// `env.recorded` are kept as they are.
asio::awaitable<CreateResult> create_new_instance(NewInstanceParams params,
                                                  std::vector<shared::version::version_manifest::VersionInfo> manifest_versions,
                                                  std::filesystem::path launcher_dir,
                                                  shared::loader_generator::GeneratorEnv env);

// `create_new_instance` as a background task whose end requests a repaint.
BackgroundTask<CreateResult> start_create_instance(
    shared::runtime::Runtime& runtime, NewInstanceParams params,
    std::vector<shared::version::version_manifest::VersionInfo> manifest_versions, std::filesystem::path launcher_dir,
    shared::loader_generator::GeneratorEnv env, gui::Repaint repaint);

// What the new-instance window knows about one game version.
struct PerVersionMetadata {
  shared::loader_generator::fabric::FabricVersionsMeta fabric_versions;
};
using PerVersionResult = shared::Result<PerVersionMetadata>;

// The Fabric loader list of `game_version` as a background task whose end
// requests a repaint; logs nothing.
BackgroundTask<PerVersionResult> fetch_per_version_metadata(shared::runtime::Runtime& runtime, gui::Repaint repaint,
                                                            std::string fabric_meta_url, std::string game_version,
                                                            shared::http::ProxySettings proxies = {});

// The four catalogs of the new-instance window, as received.
struct AllVersionsMetadata {
  shared::version::version_manifest::VersionManifest version_manifest;
  shared::loader_generator::forge::ForgeMavenMetadata forge_maven_metadata;
  shared::loader_generator::forge::ForgePromotions forge_promotions;
  shared::loader_generator::forge::NeoforgeMavenMetadata neoforge_maven_metadata;
};
using AllVersionsResult = shared::Result<AllVersionsMetadata>;

// Where the catalogs lie (the build-time settings in the launcher).
struct CatalogAddresses {
  std::string version_manifest_url;  // the official version manifest
  std::string forge_files_url;       // base of the Forge promotions and maven metadata
  std::string neoforge_maven_url;    // base of the NeoForge maven repository
  shared::http::ProxySettings proxies;
  shared::http::RequestLimits limits;
};

// Fetches the official manifest, the Forge maven metadata, the Forge
// promotions and the NeoForge maven metadata at once, each with its own
// client. The first failure ends the work with its error unchanged and
// abandons the fetches still running; logs nothing.
asio::awaitable<AllVersionsResult> fetch_all_versions(CatalogAddresses addresses);

// `fetch_all_versions` as a background task whose end requests a repaint.
BackgroundTask<AllVersionsResult> fetch_all_metadata(shared::runtime::Runtime& runtime, gui::Repaint repaint,
                                                     CatalogAddresses addresses);

// A catalog of the new-instance window: not loaded yet (or its task was
// cancelled), loaded, failed for lack of connection, failed otherwise.
template <class T>
struct NewInstanceMetadataState {
  struct Loading {};
  struct Loaded {
    T value;
  };
  struct Offline {};
  struct Error {};
  std::variant<Loading, Loaded, Offline, Error> state{Loading{}};

  const T* loaded() const {
    auto* l = std::get_if<Loaded>(&state);
    return l ? &l->value : nullptr;
  }
};

// What the new-instance window asks its owner to start.
struct NewInstanceActions {
  std::function<BackgroundTask<AllVersionsResult>()> fetch_all_metadata;
  std::function<BackgroundTask<PerVersionResult>(const std::string& game_version)> fetch_per_version;
  std::function<BackgroundTask<CreateResult>(NewInstanceParams params,
                                             std::vector<shared::version::version_manifest::VersionInfo> manifest)>
      create;
};

struct NewInstanceState {
  std::string instance_name;
  std::string game_version;  // a display name of the official manifest
  std::string loader;        // "Vanilla", "Fabric", "Forge" or "NeoForge"
  std::string loader_version;
  std::optional<BackgroundTask<AllVersionsResult>> all_versions_task;
  NewInstanceMetadataState<AllVersionsMetadata> all_versions_metadata;
  std::optional<BackgroundTask<PerVersionResult>> per_version_task;
  NewInstanceMetadataState<PerVersionMetadata> per_version_metadata;

  std::string instance_to_delete;  // empty: none chosen
  bool new_instance_window_open = false;
  bool delete_window_open = false;
  bool delete_confirmed = false;
  // Why the last deletion failed (the entry and the folder stayed); shown
  // in the delete window until the next deletion or until it is opened again.
  std::optional<std::string> delete_error;

  // The running creation (at most one: storing another cancels it) and what
  // the last finished one reported.
  std::optional<BackgroundTask<CreateResult>> create_task;
  CreateStatus create_status = CreateStatus::NoError;
  // The choice the running or last creation was started with (what a TooOld
  // or NotFound status names).
  NewInstanceParams create_params;

  // Takes the catalog tasks' results, once per frame before the windows
  // are drawn; an error other than a missing connection is logged.
  void take_catalog_results();

  // The loader-version lists of the loaded catalogs for `game_version`:
  // "Fabric", "Forge", "NeoForge" (each present even when empty).
  std::vector<std::pair<std::string, std::vector<std::string>>> loader_version_lists() const;

  // The new-instance window's body (the caller opens the window).
  // `existing_names` are the display names of the local and server instances.
  void render_new_instance_body(lang::Lang lang, const std::vector<std::string>& existing_names,
                                const NewInstanceActions& actions);

  // The delete-instance window's body (the caller opens the window). Returns
  // the name to delete in the frame its Delete button is pressed; the choice
  // and the checkbox are then cleared. The caller carries out the deletion,
  // which clears the selected instance once the folder has moved aside (a
  // delete that fails leaves it). An instance in `running` (its game runs)
  // is shown as running and cannot be chosen or deleted.
  std::optional<std::string> render_delete_instance_body(lang::Lang lang, const std::vector<std::string>& local_names,
                                                         const std::set<std::string>& running = {});
};

}  // namespace launcher::app
