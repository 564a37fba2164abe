// The demo instance server's instance reads back through the launcher's own metadata path.
#include <gtest/gtest.h>

#ifdef BRELVIX_DEMO_SERVER_EXE

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http/client.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "version/complete_version_metadata.hpp"
#include "version/version_manifest.hpp"

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(DemoServer, ServesAnInstanceTheLauncherReadsWithMatchingDigests) {
  int port = free_port();
  auto server = shared::platform::spawn({.program = BRELVIX_DEMO_SERVER_EXE,
                                         .args = {"--port", std::to_string(port)},
                                         .stdout_to = shared::platform::Stream::Null});
  ASSERT_TRUE(server) << server.error().detailed();
  struct Stop {
    shared::platform::ChildProcess& child;
    ~Stop() {
      (void)child.kill();
      (void)child.wait();
    }
  } stop{*server};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  shared::runtime::Runtime runtime(2, 2);
  auto client = *shared::http::Client::create({});
  shared::Result<shared::version::version_manifest::VersionManifest> manifest = shared::fail_text("not fetched");
  for (int i = 0; i < 200 && !manifest; ++i) {  // until the server listens
    manifest = runtime.block_on(
        shared::version::version_manifest::VersionManifest::fetch(*client, base + "/data/version_manifest.json"));
    if (!manifest) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(manifest) << manifest.error().detailed();
  ASSERT_EQ(manifest->versions.size(), 2u);
  const auto& info = manifest->versions[0];
  EXPECT_EQ(info.get_name(), "Brelvix Demo");

  test_support::TempDir dir;
  shared::adaptive_download::Options download;
  download.blocking = runtime.blocking_executor();
  auto metadata = runtime.block_on(launcher::version::CompleteVersionMetadata::read_or_download(info, dir.path(), download));
  ASSERT_TRUE(metadata) << metadata.error().detailed();
  EXPECT_EQ(metadata->get_java_version(), "17");
  EXPECT_EQ(metadata->get_main_class(), "DemoGame");
  EXPECT_EQ(metadata->get_libraries_with_overrides().size(), 3u);
  ASSERT_TRUE(metadata->extra_metadata);
  EXPECT_TRUE(metadata->extra_metadata->auth_backend.has_value());
  ASSERT_TRUE(metadata->get_asset_index());
  EXPECT_EQ(metadata->get_asset_index()->id, "demo");

  // The legacy instance: one document with `minecraftArguments`; on Linux the
  // macOS-only library is left out, and the native jars are a map by system.
  const auto& legacy = manifest->versions[1];
  EXPECT_EQ(legacy.get_name(), "Brelvix Legacy");
  auto old = runtime.block_on(launcher::version::CompleteVersionMetadata::read_or_download(legacy, dir.path(), download));
  ASSERT_TRUE(old) << old.error().detailed();
  ASSERT_EQ(old->metadata.size(), 1u);
  EXPECT_TRUE(old->metadata[0].minecraft_arguments.has_value());
  EXPECT_FALSE(old->metadata[0].arguments.has_value());
  auto libraries = old->get_libraries_with_overrides();
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0].name, "dev.brelvix:lwjgl:2.9.4");
  ASSERT_TRUE(libraries[1].natives);
  EXPECT_EQ(libraries[1].natives->size(), 3u);
  auto text = client->get_text(base + "/versions/demo-legacy.json");
  auto body = runtime.block_on(std::move(text));
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("extract":{"exclude":["META-INF/"]})"), std::string::npos) << *body;
}

}  // namespace

#endif
