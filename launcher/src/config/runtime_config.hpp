// The user's configuration, stored as config.json in the data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "lang.hpp"

namespace launcher::config {

// The account chosen for one instance.
struct AuthProfile {
  std::string auth_backend_id;
  std::string username;

  bool operator==(const AuthProfile&) const = default;
};

struct Config {
  std::unordered_map<std::string, std::string> java_paths;
  std::optional<std::string> assets_dir;
  std::optional<std::string> data_dir;
  std::unordered_map<std::string, std::string> xmx;
  std::unordered_map<std::string, bool> use_native_glfw;
  std::optional<std::string> selected_instance_name;
  lang::Lang lang = lang::Lang::English;
  bool hide_launcher_after_launch = true;
  std::unordered_map<std::string, AuthProfile> auth_profiles;
};

}  // namespace launcher::config
