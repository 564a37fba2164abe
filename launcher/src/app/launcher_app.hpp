// The main window: its state, one object per area, and its frame.
//
// One frame: the bottom bar (folder, settings, language, sync, refresh), then
// the framed central panel, which takes finished task results and draws its
// sections in a fixed order (instance list result, new-instance result,
// instance row, account result, status block, account row, the selected
// instance's results, launch panel).
#pragma once

#include <functional>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/auth_state.hpp"
#include "app/instance_sync_state.hpp"
#include "app/java_state.hpp"
#include "app/launch_readiness.hpp"
#include "app/launch_state.hpp"
#include "app/manifest_state.hpp"
#include "app/metadata_state.hpp"
#include "app/new_instance_state.hpp"
#include "app/settings.hpp"
#include "config/runtime_config.hpp"
#include "error.hpp"
#include "gui/window.hpp"
#include "gui/window_context.hpp"
#include "http/client.hpp"
#include "platform/credentials.hpp"
#include "platform/desktop.hpp"
#include "platform/environment.hpp"
#include "version/instance_storage.hpp"

namespace shared::runtime {
class Runtime;
}

namespace launcher::app {

// What the main window takes from outside: the servers it talks to, the
// proxies, the desktop's facilities. Made once from the build settings and
// the environment by `run_gui`; tests make their own.
struct AppServices {
  // Read from the environment at start-up; every HTTP client the window
  // makes (instance list, metadata, sync, Java, catalogs, sign-in back-ends)
  // goes through them.
  shared::http::ProxySettings proxies;
  FetchServices fetch;
  std::filesystem::path temp_dir;  // private scratch folder (deleted instances go there)
  std::shared_ptr<shared::platform::Opener> opener;
  std::shared_ptr<shared::platform::FileDialog> file_dialog;
  std::shared_ptr<shared::platform::CredentialStore> credentials;
  // Java probes (PATH and search table; the blocking pool is filled in by the
  // window) and the Java runtime download service.
  shared::java::Context java_context;
  shared::java::DownloadSettings java_download;
  // The Java check of a picked file (the instance settings window); none: a
  // check through `java_context`.
  CheckJavaPath check_java;
  // The new-instance window's catalogs (none fetched while the manifest
  // address is empty) and the Fabric meta service.
  CatalogAddresses catalogs;
  std::string fabric_meta_url;
  // The Forge maven repository (installer jars; the NeoForge one is
  // `catalogs.neoforge_maven_url`).
  std::string forge_maven_url;

  static shared::Result<AppServices> from_build_settings(const shared::platform::Environment& env,
                                                         const config::Config& config);
};

class LauncherApp final : public gui::FrameHandler {
 public:
  // Builds the window's state in the documented order: runtime, account
  // store, instance-list fetch, progress bars, the local instance list
  // (blocking on the runtime). Fails only when the runtime cannot be made.
  static shared::Result<std::unique_ptr<LauncherApp>> create(gui::WindowContext context, config::Config config,
                                                             bool launch, AppServices services);
  ~LauncherApp() override;

  void frame() override;
  ImVec4 clear_color() const override;

  // ---- the state, in this order ----
  std::unique_ptr<shared::runtime::Runtime> runtime;
  config::Config config;
  version::InstanceStorage instance_storage;
  SettingsState settings;
  AuthState auth_state;
  ManifestState manifest_state;
  MetadataState metadata_state;
  JavaState java_state;
  InstanceSyncState instance_sync_state;
  LaunchState launch_state;
  // Whether the selected instance is ready to launch (worked out once per change).
  LaunchReadinessState launch_readiness;
  NewInstanceState new_instance_state;

  gui::WindowContext context;
  AppServices services;

  // ---- one frame's sections (public for frame tests) ----
  void render_bottom_bar();
  void render_central_panel();
  void render_instance_row();
  // What the new-instance window starts: catalog fetches and the creation.
  NewInstanceActions new_instance_actions();
  // The refresh button's steps.
  void refresh();
  // Picks another instance in the selector (saved, metadata fetch started,
  // a running sync cancelled, the launch request made on the instance left
  // ended with its Java download).
  void select_instance(std::optional<std::string> name);
  // Carries out a deletion confirmed in the delete-instance window. Its
  // folder moves aside first; a move that fails changes nothing else (the
  // window shows the error). Once it has moved, no instance is selected any
  // more (the selected one's launch request ends as a pick would end it),
  // and every task started for the deleted instance (sync, metadata fetch,
  // Java check and download, login) is cancelled and its result never
  // taken; a sync is waited for (a few seconds at most) so that it writes
  // nothing more into the folder that goes. Once the instance is gone, the
  // launch request made on it ends.
  void delete_instance(const std::string& name);
  // Whether a game of the instance runs: the one this window started, or
  // one whose game lock another launcher process's launch left held. The
  // delete, the delete window, Launch and the launch panel ask this.
  bool instance_runs(const std::string& name) const;

  // The back-end the selected instance's extra metadata requires, if any.
  std::optional<AuthBackend> required_backend() const;

 private:
  LauncherApp(std::unique_ptr<shared::runtime::Runtime> runtime, config::Config config, AuthState auth_state,
              bool launch, gui::WindowContext context, AppServices services);
  void take_selected_instance_results();
  // Ends the launch request made on the instance `name`, if any, and cancels
  // its sync and its Java download.
  void end_launch_request(const std::string& name);
  // What leaving the selected instance ends, for a pick and a delete: its
  // launch request (with its sync and Java download) and the running sync.
  void leave_selected_instance();
  void render_launch_panel();

  // The central panel's height that last frame's content needed (inner
  // margins included): the panel grows downwards to it rather than cut off
  // its last lines.
  float central_content_height_ = 0;
};

// The instance selector's closed text and colour (dark or light style). With
// `face_width`, a name too long for it is shortened with an ellipsis, so that
// the list's state in parentheses after it always shows whole.
gui::ColoredText selector_closed_text(const std::optional<std::string>& selection, FetchStatus status, lang::Lang lang,
                                      bool dark, std::optional<float> face_width = std::nullopt);
// Local names (unique, byte-wise sorted) and the server-only names in the server's order.
struct InstanceNames {
  std::vector<std::string> local;
  std::vector<std::string> server_only;
};
InstanceNames instance_names(const version::InstanceStorage& storage);

// Opens the main window ("Brelvix Launcher", 670 x 450, not resizable, with
// the program's icon) and returns when it closes. `shown`, when given, is
// called once, after the window's first frame has been drawn.
// `raise`, when given, brings the window to the front (shown even when
// hidden during a game) at another launcher's request.
shared::Result<void> run_gui(config::Config config, bool launch, const shared::platform::Environment& env,
                             std::function<void()> shown = {}, std::shared_ptr<gui::RaiseRequests> raise = nullptr);

}  // namespace launcher::app
