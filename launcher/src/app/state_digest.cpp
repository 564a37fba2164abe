#include "app/state_digest.hpp"

#include <functional>
#include <optional>
#include <string>

#include "app/launcher_app.hpp"

namespace launcher::app {

namespace {

// FNV-style mixing of the values' hashes.
class Digest {
 public:
  template <class T>
  Digest& add(const T& value) {
    value_ = (value_ ^ std::hash<T>{}(value)) * 1099511628211ULL;
    return *this;
  }
  Digest& add(const std::optional<std::string>& text) {
    add(text.has_value());
    if (text) add(*text);
    return *this;
  }
  // Whether a task slot holds a task.
  template <class T>
  Digest& task(const std::optional<T>& slot) {
    return add(slot.has_value());
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 14695981039346656037ULL;
};

template <class E>
int as_int(E e) {
  return static_cast<int>(e);
}

}  // namespace

std::uint64_t state_digest(const LauncherApp& a) {
  Digest d;
  // The windows open.
  d.add(a.settings.settings_open).add(a.settings.instance_settings_open);
  d.add(a.new_instance_state.new_instance_window_open).add(a.new_instance_state.delete_window_open);
  d.add(a.instance_sync_state.window_open).add(a.auth_state.add_account_open);
  // The tasks running, and the statuses they end in.
  d.task(a.manifest_state.task).add(as_int(a.manifest_state.status));
  d.task(a.metadata_state.task).add(as_int(a.metadata_state.status)).add(a.metadata_state.cache.size());
  d.task(a.instance_sync_state.sync_task).add(as_int(a.instance_sync_state.status));
  d.task(a.java_state.check_java_task).task(a.java_state.download_java_task).add(as_int(a.java_state.status));
  d.task(a.launch_state.child_watcher_task).add(a.launch_state.status.value.index()).add(a.launch_state.launch_requested);
  d.add(a.launch_state.resume_request);
  d.task(a.launch_readiness.task).add(as_int(a.launch_readiness.answer())).add(a.launch_readiness.launch_pending());
  d.task(a.auth_state.auth_task).add(as_int(a.auth_state.auth_status));
  d.task(a.new_instance_state.create_task).add(as_int(a.new_instance_state.create_status));
  d.task(a.new_instance_state.all_versions_task).task(a.new_instance_state.per_version_task);
  d.add(a.new_instance_state.all_versions_metadata.state.index());
  d.add(a.new_instance_state.per_version_metadata.state.index());
  // The choices made and the lists stored.
  d.add(a.config.selected_instance_name).add(as_int(a.config.lang)).add(a.config.hide_launcher_after_launch);
  d.add(a.instance_storage.instances.size());
  // The accounts stored and those signed in this run, counted without
  // building their list (this runs twice a frame).
  for (const auto* entries : {&a.auth_state.auth_storage.entries(), &a.auth_state.auth_storage.run_entries()}) {
    for (const auto& [id, users] : *entries) d.add(id).add(users.size());
  }
  return d.value();
}

}  // namespace launcher::app
