#include "app/launcher_app.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "app/state_digest.hpp"
#include "app/window_places.hpp"
#include "config/build_config.hpp"
#include "gui/frame.hpp"
#include "gui/right_to_left_row.hpp"
#include "gui/symbols.hpp"
#include "gui/widgets.hpp"
#include "java/java.hpp"
#include "launch/game_lock.hpp"
#include "launch/launch.hpp"
#include "logs.hpp"
#include "paths.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "utils/directories.hpp"
#include "utils/icon.hpp"
#include "utils/memory.hpp"
#include "utils/network.hpp"

namespace launcher::app {

using lang::LangMessage;

namespace {

constexpr shared::logs::Target NEW_INSTANCE_LOG{"launcher::app::new_instance_state"};

// Bottom panel: the toolkit's default panel margins, 8 points left and right, 2 top and bottom.
const ImVec2 kBottomPadding{8, 2};
constexpr float kBottomGap = 5;
// Central panel: outer margins 127 / 100, inner margin 30, corners of 10.
const ImVec2 kCentralOuter{127, 100};
constexpr float kCentralInner = 30;
constexpr float kCentralRounding = 10;

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse;

float bottom_panel_height() {
  return ImGui::GetFrameHeight() + 2 * kBottomPadding.y + 2 * kBottomGap;
}

}  // namespace

// ---------------------------------------------------------------- services

shared::Result<AppServices> AppServices::from_build_settings(const shared::platform::Environment& env,
                                                             const config::Config& config) {
  AppServices s;
  s.proxies = shared::http::ProxySettings::from_environment([&env](const char* name) -> const char* {
    static thread_local std::string value;
    auto v = env.get(name);
    if (!v) return nullptr;
    value = *v;
    return value.c_str();
  });
  auto client = shared::http::Client::create({.proxies = s.proxies});
  if (!client) return shared::fail(client.error());
  s.fetch.client = *client;
  s.fetch.manifest_url = std::string(build_config::instance_manifest_url);
  s.fetch.download.proxies = s.proxies;
  auto temp = utils::get_temp_dir(env);
  if (!temp) return shared::fail(temp.error());
  s.temp_dir = *temp;
  s.catalogs.version_manifest_url = std::string(build_config::version_manifest_url);
  s.catalogs.forge_files_url = std::string(build_config::forge_files_url);
  s.catalogs.neoforge_maven_url = std::string(build_config::neoforge_maven_url);
  s.catalogs.proxies = s.proxies;
  s.fabric_meta_url = std::string(build_config::fabric_meta_url);
  s.forge_maven_url = std::string(build_config::forge_maven_url);
  s.opener = std::make_shared<shared::platform::XdgOpener>();
  s.file_dialog = std::make_shared<shared::platform::ZenityFileDialog>();
  s.credentials = shared::platform::open_credential_store(build_config::get_data_launcher_name(), config.data_directory);
  s.java_context = shared::java::make_context({}, env);
  s.java_download.metadata_url = std::string(build_config::java_metadata_url);
  s.java_download.proxies = s.proxies;
  s.java_download.temp_root = s.temp_dir;
  return s;
}

// ---------------------------------------------------------------- creation

LauncherApp::LauncherApp(std::unique_ptr<shared::runtime::Runtime> runtime_, config::Config config_,
                         AuthState auth_state_, bool launch_, gui::WindowContext context_, AppServices services_)
    : runtime(std::move(runtime_)),
      config(std::move(config_)),
      auth_state(std::move(auth_state_)),
      java_state(context_, JavaSettings{services_.java_context, services_.java_download}),
      launch_state(context_, launch_),
      context(std::move(context_)),
      services(std::move(services_)) {}

namespace {

// Cancels a task and waits (a little) until it has ended, so that nothing of
// it still runs when the runtime goes.
template <class T>
void cancel_and_wait(std::optional<BackgroundTask<T>>& task, std::chrono::steady_clock::time_point deadline) {
  if (!task) return;
  task->cancel();
  while (!task->has_result() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  task.reset();
}

}  // namespace

LauncherApp::~LauncherApp() {
  // The window closes: a deleted folder still being removed keeps the rest
  // for the next start, rather than hold the process (and so the launcher
  // folder) until the last of its files is gone.
  instance_storage.stop_removals();
  // Transfers in flight must end before the runtime's pools are gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  cancel_and_wait(manifest_state.task, deadline);
  cancel_and_wait(metadata_state.task, deadline);
  cancel_and_wait(auth_state.auth_task, deadline);
  cancel_and_wait(instance_sync_state.sync_task, deadline);
  cancel_and_wait(java_state.check_java_task, deadline);
  cancel_and_wait(java_state.download_java_task, deadline);
  cancel_and_wait(new_instance_state.create_task, deadline);
  cancel_and_wait(new_instance_state.all_versions_task, deadline);
  cancel_and_wait(new_instance_state.per_version_task, deadline);
}

shared::Result<std::unique_ptr<LauncherApp>> LauncherApp::create(gui::WindowContext context, config::Config config,
                                                                 bool launch, AppServices services) {
  // Pictures given as bytes (login QR codes) are decoded with stb_image: no loader to install.
  auto runtime = std::make_unique<shared::runtime::Runtime>();
  auto repaint = context.repaint();
  auto messages = auth::AuthMessageProvider::create(*runtime, [repaint] { repaint.request(); });
  auto storage = auth::AuthStorage::load(config);
  AuthState auth(messages, std::move(storage), services.credentials, services.opener, services.proxies);
  if (!services.fetch.download.blocking) services.fetch.download.blocking = runtime->blocking_executor();
  if (!services.java_context.blocking) services.java_context.blocking = runtime->blocking_executor();

  std::unique_ptr<LauncherApp> app(
      new LauncherApp(std::move(runtime), std::move(config), std::move(auth), launch, context, std::move(services)));
  {
    auto& sync = app->instance_sync_state.settings;
    sync.libraries_base_url = std::string(build_config::libraries_base_url);
    sync.assets_base_url = std::string(build_config::assets_base_url);
    sync.authlib_injector_url = std::string(build_config::authlib_injector_url);
    sync.authlib_injector_sha1 = std::string(build_config::authlib_injector_sha1);
    sync.download = app->services.fetch.download;
    sync.hash_head_timeout = app->services.fetch.manifest_head_timeout;
    sync.hash_timeout = app->services.fetch.small_request_timeout;
  }
  app->manifest_state.set_fetch_task(*app->runtime, app->context, app->services.fetch);
  // The Java progress bar counts megabytes.
  app->java_state.progress_bar->set_unit({"MB", 1048576});
  // The catalogs of the new-instance window load from the start.
  if (!app->services.catalogs.version_manifest_url.empty()) {
    app->new_instance_state.all_versions_task =
        fetch_all_metadata(*app->runtime, app->context.repaint(), app->services.catalogs);
  }
  app->instance_storage = app->runtime->block_on(
      version::InstanceStorage::load(app->config, app->runtime->blocking_executor()));
  if (!app->services.check_java) {
    auto java = app->services.java_context;
    auto* rt = app->runtime.get();
    app->services.check_java = [java, rt](const std::filesystem::path& path, const std::string& required) {
      return rt->block_on(shared::java::check_java(java, required, path));
    };
  }
  return app;
}

// ---------------------------------------------------------------- frame

ImVec4 LauncherApp::clear_color() const { return ImGui::GetStyle().Colors[ImGuiCol_WindowBg]; }

void LauncherApp::frame() {
  const std::uint64_t state_before = state_digest(*this);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float bottom = bottom_panel_height();

  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x, viewport->Pos.y + viewport->Size.y - bottom));
  ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, bottom));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kBottomPadding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##bottom_panel", nullptr, kPanelFlags);
  ImGui::PopStyleVar(3);
  {
    // The separator along the top edge.
    ImVec2 p = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + ImGui::GetWindowWidth(), p.y),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    render_bottom_bar();
  }
  ImGui::End();

  const float height = viewport->Size.y - bottom;
  // Content taller than the margins leave (a launch error with its button
  // below the launch panel) takes the bottom margin, up to a small gap above
  // the bottom bar; the second frame of every repaint has the right size.
  const float nominal = height - 2 * kCentralOuter.y;
  const float panel_height =
      std::max(1.0f, std::clamp(central_content_height_, nominal, height - kCentralOuter.y - kBottomGap));
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + kCentralOuter.x, viewport->Pos.y + kCentralOuter.y));
  ImGui::SetNextWindowSize(ImVec2(viewport->Size.x - 2 * kCentralOuter.x, panel_height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kCentralInner, kCentralInner));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kCentralRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::Begin("##central_panel", nullptr, kPanelFlags);
  ImGui::PopStyleVar(3);
  render_central_panel();
  central_content_height_ = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + kCentralInner;
  ImGui::End();
  // Tab goes through the central panel, then the bottom bar, in reading order.
  gui::chain_tab_order({"##central_panel", "##bottom_panel"});
  // What this frame changed (a window opened or closed, a task started or
  // ended, a status) is drawn by the next ones, until one changes nothing.
  if (state_digest(*this) != state_before) context.request_repaint();
}

// ---------------------------------------------------------------- bottom bar

void LauncherApp::render_bottom_bar() {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + kBottomGap);
  const auto lang = config.lang;
  auto metadata = metadata_state.get_version_metadata(config);

  if (ImGui::Button(gui::symbols("📂##open_launcher_dir").c_str())) {
    if (auto dir = config.try_get_launcher_dir()) services.opener->open(dir->string());
  }
  ImGui::SameLine();
  settings.render_settings_button(lang);
  ImGui::SameLine();

  auto chosen = lang;
  auto preview = gui::symbols(lang::lang_selector_preview(lang));
  ImGui::SetNextItemWidth(ImGui::CalcTextSize(preview.c_str()).x + ImGui::GetFrameHeight() +
                          2 * ImGui::GetStyle().FramePadding.x);
  if (ImGui::BeginCombo("##language", preview.c_str())) {
    lang::render_lang_selector(chosen);
    ImGui::EndCombo();
  }
  if (chosen != config.lang) {
    config.lang = chosen;
    config.save();
  }
  settings.render_settings_window(config);

  ImGui::SameLine();
  instance_sync_state.render_sync_button(*runtime, config, metadata, context);

  ImGui::SameLine();
  if (ImGui::Button(gui::symbols("🔄##refresh").c_str())) refresh();
}

void LauncherApp::refresh() {
  auth_state.on_instance_changed(config, *runtime, context, required_backend());
  manifest_state.status = FetchStatus::Fetching;
  manifest_state.set_fetch_task(*runtime, context, services.fetch);
  // The running metadata fetch is for the old list: dropped, it can put no
  // record back into the emptied cache.
  metadata_state.task.reset();
  metadata_state.status = MetadataStatus::Getting;
  metadata_state.cache.clear();
}

std::optional<AuthBackend> LauncherApp::required_backend() const {
  auto metadata = metadata_state.get_version_metadata(config);
  if (!metadata || !metadata->extra_metadata) return std::nullopt;
  return metadata->extra_metadata->auth_backend;
}

// ---------------------------------------------------------------- central panel

void LauncherApp::render_central_panel() {
  // 1. The instance-list result.
  manifest_state.update(config, instance_storage, metadata_state, *runtime, context, services.fetch);

  // 2. The new-instance result.
  if (auto result = poll_task(new_instance_state.create_task)) {
    if (result->is_cancelled()) {
      new_instance_state.create_status = CreateStatus::NoError;
    } else if (auto& value = result->finished()->value; !value) {
      NEW_INSTANCE_LOG.error("Error creating instance:\n{}", value.error().detailed());
      new_instance_state.create_status = create_status_of(value.error());
    } else {
      new_instance_state.new_instance_window_open = false;
      new_instance_state.create_status = CreateStatus::NoError;
      // What still runs under the new instance's name was started for a
      // server's entry of that name (listed earlier in this run): it ends
      // before the instance is added, so none of it reaches its folder.
      const std::string name = value->get_name();
      end_launch_request(name);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      if (instance_sync_state.sync_instance_name == name) cancel_and_wait(instance_sync_state.sync_task, deadline);
      if (metadata_state.task_instance_name == name) cancel_and_wait(metadata_state.task, deadline);
      metadata_state.cache.erase(name);
      runtime->block_on(instance_storage.add_instance(std::move(*value), config, runtime->blocking_executor()));
      if (config.selected_instance_name == name) {
        metadata_state.set_metadata_task(*runtime, config, instance_storage.get_instance(name)->version_info, context,
                                         services.fetch);
      }
    }
  }

  // 3. The instance row.
  render_instance_row();

  // 4. The account result.
  auth_state.update(*runtime, config);

  // 5. The status block, centred.
  {
    auto line = status_line(config.lang, metadata_state, instance_sync_state.status, gui::is_dark_style());
    if (line) {
      gui::centre_next(ImGui::CalcTextSize(line->text.c_str(), nullptr, false).x);
      gui::colored_text(*line);
    }
    instance_sync_state.render_windows(*runtime, config, metadata_state.get_version_metadata(config), context);
  }

  // 6. The account row.
  auth_state.render_ui(*runtime, config, required_backend(), context);

  // 7. The selected instance's results.
  take_selected_instance_results();

  // 8. The launch panel, centred.
  render_launch_panel();
}

void LauncherApp::take_selected_instance_results() {
  std::optional<version::LocalInstance> instance;
  if (config.selected_instance_name) instance = instance_storage.get_instance(*config.selected_instance_name);

  // 7.1 The metadata result (the reason a launch request ended gives way to it).
  if (instance && metadata_state.update()) {
    launch_state.ended_request.reset();
    auto metadata = metadata_state.get_version_metadata(config);
    const bool synced = metadata_state.status == MetadataStatus::Ready && manifest_state.status == FetchStatus::Fetched &&
                        launch_readiness.ready(*runtime, config, instance_storage, metadata);
    instance_sync_state.status = synced ? SyncStatus::Synced : SyncStatus::NotSynced;
    if (metadata) {
      java_state.set_check_java_task(*runtime, java_target_of(*metadata), config);
      if (!config.xmx.contains(metadata->name)) {
        std::optional<std::string_view> recommended;
        if (metadata->extra_metadata && metadata->extra_metadata->recommended_xmx) {
          recommended = *metadata->extra_metadata->recommended_xmx;
        }
        // Stored without saving: config.json gets it with the next save.
        config.xmx[metadata->name] = utils::format_xmx(recommended);
      }
    }
    // A launch request still pending for the instance goes on with the
    // record that came (a refresh had taken the old one away), or ends with
    // the reason none came.
    if (launch_state.launch_requested == config.selected_instance_name) {
      if (metadata) {
        launch_state.resume_request = true;
      } else if (auto none = metadata_status_message(metadata_state)) {
        launch_state.end_request(*config.selected_instance_name, *none);
      }
    }
  }
  auto metadata = instance ? metadata_state.get_version_metadata(config) : nullptr;
  // 7.3 The sync result, whatever the selection's metadata: its outcome
  // carries the instance and the entry it ran for. A launch request whose
  // sync left its instance out of date ends, and the panel says why; so does
  // one whose instance has no record to launch and will get none (no fetch
  // is under way).
  if (auto ended = instance_sync_state.update(*runtime, instance_storage, config, metadata)) {
    launch_readiness.files_changed();
    auto why = why_not_up_to_date(*ended, metadata_state, metadata.get(), instance);
    // A recorded sync that still leaves the instance unready (its files
    // changed under it) ends the request too, rather than syncing for ever.
    if (!why && metadata && ended->instance_name == metadata->name &&
        !launch_readiness.ready(*runtime, config, instance_storage, metadata)) {
      why = LangMessage::InstanceNotSynced{};
    }
    if (why) {
      launch_state.end_request(ended->instance_name, std::move(*why));
    } else if (!metadata && !manifest_state.task && !metadata_state.task) {
      if (auto none = metadata_status_message(metadata_state)) launch_state.end_request(ended->instance_name, *none);
    }
  }
  // The status line says synced only while the instance is ready to launch.
  if (instance_sync_state.status == SyncStatus::Synced &&
      !launch_readiness.ready(*runtime, config, instance_storage, metadata)) {
    instance_sync_state.status = SyncStatus::NotSynced;
  }
  // 7.4 and 7.5, which need the selected instance's metadata: the Java check
  // (restarted when due) and download results.
  if (metadata) java_state.update(*runtime, java_target_of(*metadata), config);
}

void LauncherApp::render_launch_panel() {
  LaunchPanelInput input;
  auto metadata = metadata_state.get_version_metadata(config);
  if (metadata) {
    input.instance = java_target_of(*metadata);
    input.launch_metadata = [metadata] { return launcher::launch::launch_metadata_of(*metadata); };
  }
  std::optional<version::LocalInstance> instance;
  if (config.selected_instance_name) instance = instance_storage.get_instance(*config.selected_instance_name);
  input.instance_known = instance.has_value();
  input.ready_to_launch = instance && launch_readiness.ready(*runtime, config, instance_storage, metadata);
  input.still_ready = [this, metadata] { return launch_readiness.ready_now(*runtime, config, instance_storage, metadata); };
  if (const auto& name = config.selected_instance_name; name && !launch_state.status.is_running() && instance_runs(*name)) {
    input.game_runs_elsewhere = true;
    launch_state.watch_other_game(*runtime, config.get_launcher_dir(), *name);
  }
  input.busy = manifest_state.task || instance_sync_state.sync_task || metadata_state.task;
  input.synced = instance_sync_state.status == SyncStatus::Synced;
  input.account = auth_state.launch_account(config, required_backend());
  input.online = auth_state.auth_status == AuthStatus::Pending || auth_state.auth_status == AuthStatus::Authorized;
  input.schedule_sync = [this, metadata] {
    if (metadata) instance_sync_state.schedule_sync(*runtime, metadata, false, config, context);
  };
  input.cancel_sync = [this] {
    if (instance_sync_state.sync_task) instance_sync_state.sync_task->cancel();
  };
  input.opener = services.opener.get();
  auto action = app::render_launch_panel(launch_state, java_state, *runtime, config, input);
  if (config.selected_instance_name && !input.game_runs_elsewhere) {
    launch_state.other_game_ended(*config.selected_instance_name);
  }
  if (action == GameExitAction::EndProgram) context.close();
}

// ---------------------------------------------------------------- instance row

InstanceNames instance_names(const version::InstanceStorage& storage) {
  InstanceNames names;
  std::set<std::string> local;
  for (const auto& i : storage.instances) local.insert(i.version_info.get_name());
  names.local.assign(local.begin(), local.end());
  if (storage.remote_versions) {
    std::set<std::string> seen;
    for (const auto& v : *storage.remote_versions) {
      auto name = v.get_name();
      if (!local.contains(name) && seen.insert(name).second) names.server_only.push_back(name);
    }
  }
  return names;
}

gui::ColoredText selector_closed_text(const std::optional<std::string>& selection, FetchStatus status, lang::Lang lang,
                                      bool dark, std::optional<float> face_width) {
  if (!selection) {
    return {LangMessage::SelectInstance{}.to_string(lang), dark ? gui::Rgba{255, 255, 224} : gui::Rgba{128, 128, 0}};
  }
  auto fit = [&](const std::string& suffix) {
    return face_width ? gui::fit_with_suffix(*selection, suffix, *face_width) : *selection + suffix;
  };
  auto with = [&](const LangMessage& m) { return fit(" (" + m.to_string(lang) + ")"); };
  switch (status) {
    case FetchStatus::Fetched: {
      ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_Text];
      auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
      return {fit(""), {byte(c.x), byte(c.y), byte(c.z), byte(c.w)}};
    }
    case FetchStatus::Fetching:
      return {with(LangMessage::FetchingRemote{}), dark ? gui::Rgba{173, 216, 230} : gui::Rgba{0, 128, 128}};
    case FetchStatus::Offline:
      return {with(LangMessage::Offline{}), dark ? gui::Rgba{255, 255, 0} : gui::Rgba{128, 128, 0}};
    case FetchStatus::Error:
      return {with(LangMessage::ErrorFetchingRemote{}), dark ? gui::Rgba{255, 0, 0} : gui::Rgba{128, 0, 0}};
  }
  return {*selection, {}};
}

void LauncherApp::end_launch_request(const std::string& name) {
  if (!launch_state.drop_request(name)) return;
  if (instance_sync_state.sync_task && instance_sync_state.sync_instance_name == name) {
    instance_sync_state.sync_task->cancel();
  }
  if (java_state.download_java_task && java_state.download_target && java_state.download_target->instance_name == name) {
    java_state.download_java_task->cancel();
  }
}

void LauncherApp::leave_selected_instance() {
  // A launch request belongs to the instance it was made on.
  if (config.selected_instance_name) end_launch_request(*config.selected_instance_name);
  if (instance_sync_state.sync_task) instance_sync_state.sync_task->cancel();
}

void LauncherApp::select_instance(std::optional<std::string> name) {
  if (name == config.selected_instance_name) return;
  leave_selected_instance();
  config.selected_instance_name = std::move(name);
  config.save();
  if (config.selected_instance_name) {
    if (auto instance = instance_storage.get_instance(*config.selected_instance_name)) {
      metadata_state.set_metadata_task(*runtime, config, instance->version_info, context, services.fetch);
    }
  }
}

void LauncherApp::delete_instance(const std::string& name) {
  // The running game uses the instance's folder (its saves go there).
  if (instance_runs(name)) {
    NEW_INSTANCE_LOG.warn("Not deleting instance {}: its game is running", name);
    return;
  }
  // The folder moves aside first: a delete that fails leaves the instance's
  // sign-in, sync and Java download as they were.
  auto moved = runtime->block_on(instance_storage.move_instance_aside(name, config, runtime->blocking_executor()));
  if (!moved) {
    // The entry and the folder stayed: the delete window says why, the
    // whole chain (the path and the system's reason).
    new_instance_state.delete_error = moved.error().joined();
    context.request_repaint();  // drawn at once, not at the next input
    return;
  }
  // A delete leaves no instance selected, whichever it deleted: the
  // selected one is left as a pick of another would leave it (its launch
  // request ends, with its sync and Java download). Saved below, once the
  // deleted folder's space is free (a full disk needs it).
  leave_selected_instance();
  config.selected_instance_name.reset();
  auth_state.on_instance_deleted(name, *runtime, context);
  // Every task started for the instance ends before the folder is removed
  // (what a sync wrote at its place meanwhile goes too), and its result is
  // never taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (instance_sync_state.sync_instance_name == name) cancel_and_wait(instance_sync_state.sync_task, deadline);
  if (metadata_state.task_instance_name == name) cancel_and_wait(metadata_state.task, deadline);
  if (java_state.check_java_target.instance_name == name) cancel_and_wait(java_state.check_java_task, deadline);
  if (java_state.download_target && java_state.download_target->instance_name == name) {
    cancel_and_wait(java_state.download_java_task, deadline);
  }
  metadata_state.cache.erase(name);
  runtime->block_on(instance_storage.finish_delete(name, std::move(*moved), config, runtime->blocking_executor()));
  new_instance_state.delete_error.reset();
  end_launch_request(name);
  config.auth_profiles.erase(name);
  config.save();  // also writes the cleared selection
  instance_sync_state.status = SyncStatus::NotSynced;
  metadata_state.status = MetadataStatus::Getting;
}

bool LauncherApp::instance_runs(const std::string& name) const {
  if (const std::string* running = launch_state.status.running_instance(); running && *running == name) return true;
  auto launcher_dir = config.try_get_launcher_dir();
  return launcher_dir && launcher::launch::game_runs(*launcher_dir, name);
}

NewInstanceActions LauncherApp::new_instance_actions() {
  NewInstanceActions actions;
  actions.fetch_all_metadata = [this] { return fetch_all_metadata(*runtime, context.repaint(), services.catalogs); };
  actions.fetch_per_version = [this](const std::string& game_version) {
    return fetch_per_version_metadata(*runtime, context.repaint(), services.fabric_meta_url, game_version,
                                      services.proxies);
  };
  actions.create = [this](NewInstanceParams params, std::vector<shared::version::version_manifest::VersionInfo> manifest) {
    shared::loader_generator::GeneratorEnv env;
    env.download = services.fetch.download;
    env.fabric_meta_url = services.fabric_meta_url;
    env.forge_files_url = services.catalogs.forge_files_url;
    env.forge_maven_url = services.forge_maven_url;
    env.neoforge_maven_url = services.catalogs.neoforge_maven_url;
    env.java = services.java_context;
    env.java_download = services.java_download;
    std::vector<shared::version::version_manifest::VersionInfo> local;
    for (const auto& i : instance_storage.instances) local.push_back(i.version_info);
    env.recorded = shared::loader_generator::RecordedFiles::of(local);
    return start_create_instance(*runtime, std::move(params), std::move(manifest), config.get_launcher_dir(),
                                 std::move(env), context.repaint());
  };
  return actions;
}

void LauncherApp::render_instance_row() {
  const auto lang = config.lang;
  auto names = instance_names(instance_storage);
  // 2. Catalog results of the new-instance window.
  new_instance_state.take_catalog_results();

  // The row is laid out from its right end (folder, delete, new instance,
  // instance settings, then the drop-down over the rest) and drawn from its
  // left end, so that Tab goes through it in reading order.
  gui::RightToLeftRow row;
  const bool folder_shown = config.selected_instance_name.has_value();
  const float folder_x = folder_shown ? row.reserve(gui::RightToLeftRow::button_width(gui::symbols("📂"))) : 0;
  const float delete_x = row.reserve(gui::RightToLeftRow::button_width("-"));
  const float new_x = row.reserve(gui::RightToLeftRow::button_width("+"));
  const float settings_x = row.reserve(gui::RightToLeftRow::button_width("\xE2\x9A\x99"));

  // 10. The instance drop-down over the rest of the row.
  row.place_rest();
  std::optional<std::string> picked;
  const auto& selection = config.selected_instance_name;
  auto face = selector_closed_text(selection, manifest_state.status, lang, gui::is_dark_style(),
                                   gui::combo_face_width(row.remaining()));
  if (gui::colored_combo("##instance_selector", row.remaining(), face)) {
    for (const auto& name : names.local) {
      ImGui::PushID(name.c_str());
      if (gui::selectable(name, selection == name) && selection != name) picked = name;
      ImGui::PopID();
    }
    if (!names.server_only.empty()) {
      ImGui::PushFont(context.fonts().italic ? context.fonts().italic : ImGui::GetFont());
      for (const auto& name : names.server_only) {
        ImGui::PushID(name.c_str());
        if (gui::selectable(name, selection == name) && selection != name) picked = name;
        ImGui::PopID();
      }
      ImGui::PopFont();
    }
    if (names.local.empty() && names.server_only.empty()) {
      ImGui::TextUnformatted(LangMessage::NoInstances{}.to_string(lang).c_str());
    }
    ImGui::EndCombo();
  }

  // 9. Instance settings.
  row.place_at(settings_x);
  std::optional<InstanceSettingsTarget> target;
  if (auto metadata = metadata_state.get_version_metadata(config)) {
    target = InstanceSettingsTarget{metadata->name, metadata->get_java_version()};
  }
  settings.render_instance_settings_window(config, target, *services.file_dialog, services.check_java);

  // 5. New instance and 4. delete.
  row.place_at(new_x);
  if (ImGui::Button("+##new_instance_button")) new_instance_state.new_instance_window_open = true;
  row.place_at(delete_x);
  if (ImGui::Button("-##delete_instance_button")) {
    new_instance_state.delete_window_open = true;
    new_instance_state.delete_error.reset();
  }
  // 3. The instance folder, only while an instance is selected.
  if (folder_shown) {
    row.place_at(folder_x);
    if (ImGui::Button(gui::symbols("📂##open_instance_dir").c_str())) {
      if (auto base = config.try_get_launcher_dir()) {
        if (auto dir = shared::paths::get_instance_dir(*base, *config.selected_instance_name)) {
          services.opener->open(dir->string());
        }
      }
    }
  }
  ImGui::NewLine();

  // 6. The new-instance window.
  if (new_instance_state.new_instance_window_open) {
    auto title = LangMessage::NewInstance{}.to_string(lang) + window_id(Overlay::NewInstance);
    bool open = true;
    std::vector<std::string> existing = names.local;
    existing.insert(existing.end(), names.server_only.begin(), names.server_only.end());
    place_overlay(Overlay::NewInstance);
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
      new_instance_state.render_new_instance_body(lang, existing, new_instance_actions());
    }
    ImGui::End();
    if (!open) new_instance_state.new_instance_window_open = false;
  }
  // 7. The delete-instance window.
  std::optional<std::string> deleted;
  if (new_instance_state.delete_window_open) {
    auto title = LangMessage::DeleteInstance{}.to_string(lang) + window_id(Overlay::DeleteInstance);
    bool open = true;
    place_overlay(Overlay::DeleteInstance);
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
      std::set<std::string> running;
      for (const auto& name : names.local) {
        if (instance_runs(name)) running.insert(name);
      }
      deleted = new_instance_state.render_delete_instance_body(lang, names.local, running);
    }
    ImGui::End();
    new_instance_state.delete_window_open = open && !deleted;
    if (!open) new_instance_state.delete_error.reset();
    // 8. The deletion, which also clears the selection. One that fails
    // keeps the window open with its error, and touches nothing else: the
    // selection, the sync, the Java download and a launch request stay.
    if (deleted) delete_instance(*deleted);
    if (deleted && new_instance_state.delete_error) {
      new_instance_state.delete_window_open = true;
      deleted.reset();
    }
  }

  // 11. A changed selection (none after a deletion, which cleared it).
  if (picked && !deleted) select_instance(picked);
}

// ---------------------------------------------------------------- window

namespace {

// The main window's state, and a call once its first frame has been drawn.
class FirstFrameWatch final : public gui::FrameHandler {
 public:
  FirstFrameWatch(std::unique_ptr<gui::FrameHandler> inner, std::function<void()> shown)
      : inner_(std::move(inner)), shown_(std::move(shown)) {}
  void frame() override { inner_->frame(); }
  bool wants_close() override { return inner_->wants_close(); }
  ImVec4 clear_color() const override { return inner_->clear_color(); }
  void rendered() override {
    inner_->rendered();
    if (auto shown = std::exchange(shown_, nullptr)) shown();
  }

 private:
  std::unique_ptr<gui::FrameHandler> inner_;
  std::function<void()> shown_;
};

}  // namespace

shared::Result<void> run_gui(config::Config config, bool launch, const shared::platform::Environment& env,
                             std::function<void()> shown, std::shared_ptr<gui::RaiseRequests> raise) {
  gui::WindowOptions options{.title = std::string(build_config::display_name), .width = 670, .height = 450,
                             .resizable = false};
  options.raise = std::move(raise);
  options = utils::add_icon(std::move(options));
  auto services = AppServices::from_build_settings(env, config);
  if (!services) return shared::fail(services.error());
  return gui::run_window(options, [&](gui::WindowContext context) -> shared::Result<std::unique_ptr<gui::FrameHandler>> {
    auto app = LauncherApp::create(std::move(context), std::move(config), launch, std::move(*services));
    if (!app) return shared::fail(app.error());
    if (!shown) return std::unique_ptr<gui::FrameHandler>(std::move(*app));
    return std::unique_ptr<gui::FrameHandler>(std::make_unique<FirstFrameWatch>(std::move(*app), std::move(shown)));
  });
}

}  // namespace launcher::app
