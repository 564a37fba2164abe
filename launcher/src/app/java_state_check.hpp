// The body of the main window's background Java check: the instance's
// configured Java when it fits, else the first fitting runtime of the search.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "java/java.hpp"

namespace launcher::app::java_state {

// What the background check ends in.
struct JavaCheckResult {
  // The Java executable that fits: the configured path exactly as configured,
  // or the path of the runtime the search found.
  struct Found {
    std::filesystem::path path;
    bool operator==(const Found&) const = default;
  };
  // Nothing fits.
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };

  std::variant<Found, NotFound> value;

  static JavaCheckResult found(std::filesystem::path path) { return {Found{std::move(path)}}; }
  static JavaCheckResult not_found() { return {NotFound{}}; }
  // The found path, or null for NotFound.
  const std::filesystem::path* found_path() const {
    const auto* f = std::get_if<Found>(&value);
    return f ? &f->path : nullptr;
  }
  bool operator==(const JavaCheckResult&) const = default;
};

// Tests `configured_path` (the instance's `java_paths` entry) first; when it is
// absent or does not fit, runs the search with `java_dir` as the launcher's own
// runtime directory.
asio::awaitable<JavaCheckResult> check_java(shared::java::Context context, std::string required,
                                            std::filesystem::path java_dir,
                                            std::optional<std::string> configured_path);

}  // namespace launcher::app::java_state
