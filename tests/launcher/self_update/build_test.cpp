// The build settings of the self-update: the configure-time signing key and
// the build identifier, seen through small CMake projects that include the
// project's own cmake/ files, and through this build folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/build_config.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

struct Run {
  bool ok = false;
  std::string output;  // standard output and standard error
};

Run run(const std::string& program, std::vector<std::string> args, const fs::path& dir) {
  auto r = shared::platform::run_captured({.program = program,
                                           .args = std::move(args),
                                           .working_dir = dir,
                                           .stdout_to = shared::platform::Stream::Pipe,
                                           .stderr_to = shared::platform::Stream::Pipe},
                                          std::chrono::seconds(120));
  if (!r) return {false, r.error().detailed()};
  return {r->status.success(), r->stdout_text + r->stderr_text};
}

// A git checkout holding a project that includes the build settings and
// prints the build identifier its program was built with.
class SettingsProbe {
 public:
  SettingsProbe() {
    write_file(src / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.25)
project(settings_probe CXX)
set(CMAKE_CXX_STANDARD 23)
set(BRELVIX_DEMO_PORT "47699" CACHE STRING "")
include(")" BRELVIX_SOURCE_DIR R"(/cmake/build_settings.cmake")
add_executable(probe probe.cpp)
target_include_directories(probe PRIVATE ${BRELVIX_GENERATED_DIR})
if(TARGET brelvix_build_version)
  add_dependencies(probe brelvix_build_version)
endif()
)");
    write_file(src / "probe.cpp", R"(#if __has_include("build_version.hpp")
#include "build_version.hpp"
#endif
#include "build_settings.hpp"
#include <cstdio>
#include <string>
int main() { std::printf("%s\n", std::string(build_config::version).c_str()); }
)");
    git({"init", "-q"});
    commit("first");
  }

  Run git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=probe", "-c", "user.email=probe@localhost"});
    return run("git", std::move(args), src);
  }
  std::string commit(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    auto head = git({"rev-parse", "HEAD"});
    return head.output.substr(0, 40);
  }
  Run configure(std::vector<std::string> settings = {}) {
    std::vector<std::string> args = {"-S", src.string(), "-B", build.string(), "-G", "Ninja"};
    args.insert(args.end(), settings.begin(), settings.end());
    return run("cmake", std::move(args), root.path());
  }
  // Builds and runs the probe: the identifier it was built with.
  std::string built_version() {
    auto built = run("cmake", {"--build", build.string()}, root.path());
    EXPECT_TRUE(built.ok) << built.output;
    auto printed = run((build / "probe").string(), {}, root.path());
    EXPECT_TRUE(printed.ok) << printed.output;
    return printed.output.substr(0, printed.output.find('\n'));
  }

  test_support::TempDir root;
  fs::path src = root / "src";
  fs::path build = root / "build";
};

TEST(UpdateBuildSettings, TheIdentifierIsTheSourceRevisionOfEveryBuild) {
  SettingsProbe probe;
  const std::string first = probe.git({"rev-parse", "HEAD"}).output.substr(0, 40);
  auto configured = probe.configure();
  ASSERT_TRUE(configured.ok) << configured.output;
  EXPECT_EQ(probe.built_version(), first);

  // A commit, then a build without configuring again.
  const std::string second = probe.commit("second");
  ASSERT_NE(second, first);
  EXPECT_EQ(probe.built_version(), second);

  // Given on the command line, it stays; emptied, the revision again.
  const std::string given(40, 'a');
  ASSERT_TRUE(probe.configure({"-DBRELVIX_VERSION=" + given}).ok);
  EXPECT_EQ(probe.built_version(), given);
  probe.commit("third");
  EXPECT_EQ(probe.built_version(), given);
  ASSERT_TRUE(probe.configure({"-DBRELVIX_VERSION="}).ok);
  EXPECT_EQ(probe.built_version(), probe.git({"rev-parse", "HEAD"}).output.substr(0, 40));

  auto refused = probe.configure({"-DBRELVIX_VERSION=not a revision"});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.output.find("BRELVIX_VERSION must be"), std::string::npos) << refused.output;
}

TEST(UpdateBuildSettings, ABuildWithAnUpdateBaseMustCarryAPublicKey) {
  SettingsProbe probe;
  auto refused = probe.configure({"-DBRELVIX_UPDATE_BASE_URL=https://updates.example.org/launcher"});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.output.find("BRELVIX_UPDATE_PUBLIC_KEY is empty"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(probe.build / "update_signing"));

  // With a key, or without self-update, it configures; neither makes a key pair.
  const std::string key(64, '1');
  auto keyed = probe.configure({"-DBRELVIX_UPDATE_BASE_URL=https://updates.example.org/launcher",
                                "-DBRELVIX_UPDATE_PUBLIC_KEY=" + key});
  ASSERT_TRUE(keyed.ok) << keyed.output;
  EXPECT_NE(read_file(probe.build / "generated/build_settings.hpp").find("update_public_key = \"" + key + "\""),
            std::string::npos);
  auto without = probe.configure({"-DBRELVIX_UPDATE_BASE_URL=", "-DBRELVIX_UPDATE_PUBLIC_KEY="});
  ASSERT_TRUE(without.ok) << without.output;
  EXPECT_FALSE(fs::exists(probe.build / "update_signing"));
}

std::string hex(const unsigned char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", data[i]);
    out += b;
  }
  return out;
}

// This build (the default one) carries the public half of its own key; the
// private half stays in the build folder, readable by its owner only, and
// appears neither in the program nor in CMake's files.
TEST(UpdateBuildSettings, TheDefaultBuildMakesItsOwnKeyPair) {
  const fs::path key_file = fs::path(BRELVIX_BINARY_DIR) / "update_signing/update_signing_key.pem";
  ASSERT_TRUE(fs::is_regular_file(key_file));
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(key_file.parent_path()).permissions() & fs::perms::all, fs::perms(0700));

  const std::string pem = read_file(key_file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &n), 1);
  EXPECT_EQ(hex(raw, n), launcher::build_config::update_public_key);
  unsigned char secret[32];
  n = sizeof secret;
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(key, secret, &n), 1);
  EVP_PKEY_free(key);

  // The key's text between its armour lines, and its 32 secret bytes.
  const auto body_start = pem.find('\n') + 1;
  const std::string body = pem.substr(body_start, pem.find("-----END") - body_start - 1);
  const std::string secret_bytes(reinterpret_cast<const char*>(secret), sizeof secret);
  for (const fs::path& file : {fs::path(BRELVIX_LAUNCHER_EXE), fs::path(BRELVIX_BINARY_DIR) / "CMakeCache.txt",
                               fs::path(BRELVIX_BINARY_DIR) / "generated/build_settings.hpp"}) {
    SCOPED_TRACE(file.string());
    const std::string bytes = read_file(file);
    EXPECT_EQ(bytes.find(body), std::string::npos);
    EXPECT_EQ(bytes.find(secret_bytes), std::string::npos);
    EXPECT_EQ(bytes.find(hex(secret, sizeof secret)), std::string::npos);
  }
}

}  // namespace
