/*
 * Builds installer jars with the JDK's command line tools and publishes them on a test server. One
 * builder per process holds the temporary folder, the compile state and a cache of finished jars,
 * all used under its mutex. The Java class is compiled once; jars differ in the small resource
 * files packed beside it, which carry the mode, the id and the parent version.
 */
#include "support/digest.hpp"
#include "support/fake_forge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

namespace fs = std::filesystem;

namespace {

std::string_view mode_text(FakeInstallerMode mode) {
  switch (mode) {
    case FakeInstallerMode::Normal: return "normal";
    case FakeInstallerMode::Old: return "old";
    case FakeInstallerMode::OldFails: return "old_fails";
    case FakeInstallerMode::MarkerOnStdout: return "marker_on_stdout";
    case FakeInstallerMode::NoProfile: return "no_profile";
    case FakeInstallerMode::Fails: return "fails";
    case FakeInstallerMode::Sleeps: return "sleeps";
    case FakeInstallerMode::Links: return "links";
  }
  return "normal";
}

void run_tool(const std::string& program, std::vector<std::string> args) {
  shared::platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  auto r = shared::platform::run_captured(options);
  if (!r || !r->status.success()) {
    // This records a test failure but does not stop the caller, which carries on with whatever
    // files exist.
    ADD_FAILURE() << program << " failed: " << (r ? r->stderr_text : r.error().detailed());
  }
}

struct Builder {
  TempDir dir;
  std::mutex mutex;
  bool compiled = false;
  std::map<std::tuple<FakeInstallerMode, std::string, std::string, std::string>, std::string> jars;
};

Builder& builder() {
  static Builder b;
  return b;
}

}  // namespace

bool can_build_jars() {
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as an empty one, and java is required along with the two build
  // tools.
  return shared::platform::find_in_path("javac", path ? path : "") &&
         shared::platform::find_in_path("jar", path ? path : "") && shared::platform::find_in_path("java", path ? path : "");
}

void remove_fake_installer_builds() {
  auto& b = builder();
  std::lock_guard lock(b.mutex);
  std::error_code ec;
  // The compiled flag stays set, so a jar not yet cached can no longer be built after this; cached
  // ones are still returned. The error code keeps a failed removal from throwing.
  fs::remove_all(b.dir.path(), ec);
}

std::string fake_installer_jar(FakeInstallerMode mode, std::string_view id, std::string_view inherits_from,
                               std::string_view install_profile) {
  auto& b = builder();
  // Held for the whole build, so threads asking for the same jar get one build and share its
  // bytes.
  std::lock_guard lock(b.mutex);
  auto key = std::make_tuple(mode, std::string(id), std::string(inherits_from), std::string(install_profile));
  if (auto it = b.jars.find(key); it != b.jars.end()) return it->second;
  const fs::path classes = b.dir / "classes";
  if (!b.compiled) {
    fs::create_directories(classes);
    run_tool("javac", {"--release", "11", "-nowarn", "-d", classes.string(),
                       (fs::path(BRELVIX_SOURCE_DIR) / "tests/support/fake_forge/FakeInstaller.java").string()});
    b.compiled = true;
  }
  // Entries are never erased, so the cache size is an unused number: the first jar gets res0 and
  // installer0.jar, the next res1 and installer1.jar.
  const std::string n = std::to_string(b.jars.size());
  const fs::path resources = b.dir / ("res" + n);
  fs::create_directories(resources);
  write_file(resources / "mode.txt", mode_text(mode));
  write_file(resources / "id.txt", id);
  write_file(resources / "inherits.txt", inherits_from);
  if (!install_profile.empty()) write_file(resources / "install_profile.json", install_profile);
  const fs::path jar = b.dir / ("installer" + n + ".jar");
  // The letters c, f and e mean create, file name and entry point, and the two arguments after
  // them follow that order. Each -C puts a folder's contents at the root of the jar.
  run_tool("jar", {"cfe", jar.string(), "FakeInstaller", "-C", classes.string(), ".", "-C", resources.string(), "."});
  auto bytes = read_file(jar);
  b.jars.emplace(key, bytes);
  return bytes;
}

void serve_installer(TestServer& server, const std::string& path, const std::string& jar,
                     std::optional<std::string> sha1) {
  if (!sha1) {
    // Qualified because the parameter of the same name hides the function.
    sha1 = test_support::sha1(jar);
  }
  server.on_get(path, Reply::bytes(jar, "application/java-archive"));
  server.on_get(path + ".sha1", Reply::text(*sha1));
}

}  // namespace test_support
