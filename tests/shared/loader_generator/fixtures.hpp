// Loopback fakes of the official version files and the Fabric meta service,
// and a launcher directory, shared by the generator and creation tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "logs.hpp"
#include "loader_generator/generator.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace generator_test {

using test_support::sha1;

// The official 1.20.1 document as the version server holds it.
inline std::string game_document() {
  return test_support::read_file(std::filesystem::path(BRELVIX_SOURCE_DIR) / "tests/shared/version/data/modern_1.20.1.json");
}

// A Fabric launch profile as the meta service serves it: keys the version
// document does not name ("releaseTime", "type", a library's "md5") are dropped
// when it is saved.
inline std::string fabric_profile(std::string_view id = "fabric-loader-0.15.7-1.20.1") {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","inheritsFrom":"1.20.1","releaseTime":"2024-02-15T10:00:00+0000","type":"release",)"
         R"("mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",)"
         R"("arguments":{"game":[],"jvm":["-DFabricMcEmu= net.minecraft.client.main.Main "]},)"
         R"("libraries":[{"name":"org.ow2.asm:asm:9.6","url":"https://maven.fabricmc.net/","md5":"x"},)"
         R"({"name":"net.fabricmc:fabric-loader:0.15.7","url":"https://maven.fabricmc.net/"}]})";
}

inline constexpr std::string_view LOADER_LIST =
    R"([{"loader":{"separator":".","build":7,"maven":"net.fabricmc:fabric-loader:0.15.7","version":"0.15.7","stable":true},)"
    R"("intermediary":{"version":"1.20.1"},"launcherMeta":{}},)"
    R"({"loader":{"version":"0.15.6","stable":true}},{"loader":{"version":"0.15.5"}}])";

// A game document of the years before 1.13 as the official ones are laid
// out: `minecraftArguments`, an asset index and a client download (their
// addresses on `files`, not served) and Java 8.
inline std::string old_game_document(const std::string& id, const std::string& assets, const test_support::TestServer& files) {
  const std::string index = R"({"objects":{}})";
  return R"({"assetIndex":{"id":")" + assets + R"(","sha1":")" + sha1(index) + R"(","size":14,"totalSize":0,"url":")" +
         files.url("/indexes/" + assets + ".json") + R"("},"assets":")" + assets + R"(",)"
         R"("downloads":{"client":{"sha1":")" + sha1("client " + id) + R"(","size":)" + std::to_string(7 + id.size()) +
         R"(,"url":")" + files.url("/client/" + id + ".jar") + R"("}},"id":")" + id +
         R"(","javaVersion":{"component":"jre-legacy","majorVersion":8},"libraries":[],)"
         R"("mainClass":"net.minecraft.client.main.Main",)"
         R"("minecraftArguments":"--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} )"
         R"(--assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} )"
         R"(--userProperties ${user_properties} --userType ${user_type}","minimumLauncherVersion":14,)"
         R"("releaseTime":"2016-06-23T09:17:32+00:00","time":"2016-06-23T09:17:32+00:00","type":"release"})";
}

// A `java` in `folder` that answers the version probe as a Java 8 does and
// runs everything else with this machine's own java (the fake installers
// run on it): the Java 8 of the old game versions, where none is installed.
// Put `folder` first on the search path.
inline std::filesystem::path java8_stand_in(const std::filesystem::path& folder) {
  const char* path = std::getenv("PATH");
  const auto java = shared::platform::find_in_path("java", path ? path : "");
  const std::string real = java ? std::filesystem::canonical(*java).string() : "java";
  const auto exe = folder / "java";
  test_support::write_file(exe, "#!/bin/sh\nif [ \"$1\" = -version ]; then\n"
                                "  echo 'openjdk version \"1.8.0_402\"' >&2\n  exit 0\nfi\nexec '" + real + "' \"$@\"\n");
  ::chmod(exe.c_str(), 0755);
  return exe;
}

// Every record the log passes while the object lives.
class LogCapture {
 public:
  LogCapture()
      : handle_(shared::logs::add_listener([this](const shared::logs::Record& r) {
          std::lock_guard lock(mutex_);
          records_.push_back(r);
        })) {}
  // "LEVEL target: message" of the records under `target_prefix`.
  std::vector<std::string> lines(std::string_view target_prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.target.starts_with(target_prefix)) out.push_back(std::string(shared::logs::level_name(r.level)) + " " + r.message);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<shared::logs::Record> records_;
  shared::logs::ListenerHandle handle_;
};

// A version server with the 1.20.1 document, a Fabric meta service, and a
// launcher directory.
class Services {
 public:
  shared::runtime::Runtime runtime{2, 2};
  test_support::TestServer versions_server;
  test_support::TestServer fabric_server;
  test_support::TempDir dir;
  std::string game = game_document();

  Services() {
    versions_server.on_get("/v1/packages/1.20.1.json", test_support::Reply::json(game));
    fabric_server.on_get("/v2/versions/loader/1.20.1", test_support::Reply::json(std::string(LOADER_LIST)));
    fabric_server.on_get("/v2/versions/loader/1.20.1/0.15.7/profile/json", test_support::Reply::json(fabric_profile()));
  }

  shared::loader_generator::VersionInfo game_entry() const {
    shared::loader_generator::VersionInfo v;
    v.id = "1.20.1";
    v.url = versions_server.url("/v1/packages/1.20.1.json");
    v.sha1 = sha1(game);
    return v;
  }

  shared::loader_generator::GeneratorEnv env() {
    shared::loader_generator::GeneratorEnv env;
    env.download.blocking = runtime.blocking_executor();
    env.download.connect_timeout = std::chrono::milliseconds(500);
    env.download.chunk_timeout = std::chrono::seconds(2);
    env.download.head_timeout = std::chrono::seconds(2);
    env.fabric_meta_url = fabric_server.base_url() + "/";
    return env;
  }

  // env() with the Forge and NeoForge catalogs and mavens on `maven` (below
  // "/f", "/forge" and "/n"), and Java looked for on PATH alone.
  shared::loader_generator::GeneratorEnv forge_env(const test_support::TestServer& maven) {
    auto e = env();
    e.forge_files_url = maven.url("/f");
    e.forge_maven_url = maven.url("/forge");
    e.neoforge_maven_url = maven.url("/n");
    e.java.blocking = runtime.blocking_executor();
    const char* path = std::getenv("PATH");
    e.java.search_path = path ? path : "";
    e.java.search_locations = {};
    e.java_download.metadata_url = test_support::refused_url("/java");
    return e;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  std::filesystem::path launcher_dir() const { return dir.path(); }
};

}  // namespace generator_test
