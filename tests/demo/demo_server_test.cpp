// The demo instance server's instance reads back through the launcher's own metadata path.
#include <gtest/gtest.h>

#ifdef BRELVIX_DEMO_SERVER_EXE

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "support/demo_server.hpp"
#include "support/temp_dir.hpp"
#include "version/complete_version_metadata.hpp"
#include "version/version_manifest.hpp"

namespace {

// Runs the demo server program as a child process and checks what it serves, how it reports a
// taken port and that it ends with its parent. free_port binds port 0 on loopback, lets the system
// choose a number, and closes the socket so that the server can bind that number itself. The
// reading tests fetch the manifest first, then pass one of its entries to CompleteVersionMetadata
// with a temporary directory as storage. The last two tests work on sockets and processes only and
// read no metadata.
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
  // Kills and reaps the server when the scope ends. A failed ASSERT returns from the test early,
  // and without this destructor the process would be left running.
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
  // Starts out as a failure so that the loop condition holds on the first pass; the text shows up
  // only if no attempt is made.
  shared::Result<shared::version::version_manifest::VersionManifest> manifest = shared::fail_text("not fetched");
  // A refused connection is expected while the server starts. With 200 attempts and 20 ms after
  // each failed one, the loop sleeps for about 4 seconds in all before the assertion below gives
  // up.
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
  // The metadata code hashes, downloads and reads files on this executor, so it has to be set
  // before the options are used.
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
  // A single document, as this instance builds on no other; the size is asserted first because the
  // next lines index element 0.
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
  // Searched for in the raw reply, because Library has no `extract` member and the reader skips
  // unknown keys, so the parsed document could not show it.
  EXPECT_NE(body->find(R"("extract":{"exclude":["META-INF/"]})"), std::string::npos) << *body;
}

// With --forge-instance a third instance is served as a Forge installer of
// the 1.16 years writes it: `arguments` without `jvm`. It reads, and its
// game arguments follow the base's.
TEST(DemoServer, ForgeInstanceWithoutJvmListReads) {
  test_support::TempDir dir;
  const auto port = static_cast<std::uint16_t>(free_port());
  test_support::DemoServer server(dir / "server.log", {"--forge-instance"}, port);
  ASSERT_TRUE(server.ready()) << server.error();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  shared::runtime::Runtime runtime(2, 2);
  auto client = *shared::http::Client::create({});
  auto manifest = runtime.block_on(
      shared::version::version_manifest::VersionManifest::fetch(*client, base + "/data/version_manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().detailed();
  ASSERT_EQ(manifest->versions.size(), 3u);
  const auto& forge = manifest->versions[2];
  EXPECT_EQ(forge.get_name(), "Brelvix Forge");
  auto body = runtime.block_on(client->get_text(base + "/versions/demo-forge.json"));
  ASSERT_TRUE(body) << body.error().detailed();
  EXPECT_NE(body->find(R"("arguments":{"game":["--launchTarget","fmlclient",)"), std::string::npos) << *body;
  // The key must be missing from the text altogether; only then does the read below exercise the
  // default that turns an absent `jvm` into an empty list.
  EXPECT_EQ(body->find("jvm"), std::string::npos) << *body;

  shared::adaptive_download::Options download;
  download.blocking = runtime.blocking_executor();
  auto metadata = runtime.block_on(launcher::version::CompleteVersionMetadata::read_or_download(forge, dir.path(), download));
  ASSERT_TRUE(metadata) << metadata.error().detailed();
  // Two documents this time: element 0 is the base, whose arguments the checks below compare with.
  ASSERT_EQ(metadata->metadata.size(), 2u);
  auto arguments = metadata->get_arguments();
  ASSERT_TRUE(arguments) << arguments.error().detailed();
  // The Forge document adds an empty list, so the merged JVM arguments must equal the base's
  // exactly.
  EXPECT_EQ(arguments->jvm, metadata->metadata[0].arguments->jvm);
  const auto& game = arguments->game;
  // The ten extra entries are the Forge document's own. They come after the base's, which is why
  // the last one is checked for a Forge value.
  ASSERT_EQ(game.size(), metadata->metadata[0].arguments->game.size() + 10);
  EXPECT_EQ(std::get<std::string>(game.back()), "20210115.111550");
}

// Another program on the port: a listener of its own, or a demo server left
// from an earlier run. The test's own server must not share the port, and
// says at once that it cannot have it.
TEST(DemoServer, APortHeldByAnotherProgramFailsTheStartAndSaysSo) {
  test_support::TempDir dir;
  const auto port = static_cast<std::uint16_t>(free_port());
  {
    // SOCK_CLOEXEC keeps the descriptor out of the server started below. An inherited copy would
    // hold the port for as long as that process lived, even after the close here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    test_support::DemoServer server(dir / "one.log", {}, port);
    EXPECT_FALSE(server.ready());
    EXPECT_NE(server.error().find("could not listen on port " + std::to_string(port)), std::string::npos)
        << server.error();
    EXPECT_NE(server.error().find("another program holds the port"), std::string::npos) << server.error();
    ::close(fd);
  }
  // The block above has released the port, so the first server gets it and must stay alive while
  // the second one tries the same number.
  test_support::DemoServer first(dir / "first.log", {}, port);
  ASSERT_TRUE(first.ready()) << first.error();
  test_support::DemoServer second(dir / "second.log", {"--corrupt-library"}, port);
  EXPECT_FALSE(second.ready());
  EXPECT_NE(second.error().find("could not listen on port " + std::to_string(port)), std::string::npos)
      << second.error();
}

// A test run interrupted hard (its process killed) leaves no server behind.
TEST(DemoServer, EndsWhenItsParentEnds) {
  test_support::TempDir dir;
  const int port = free_port();
  // A parent of its own: a shell that starts the server as the tests do, tells its pid, and waits.
  auto parent = shared::platform::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "\"$0\" --port \"$1\" --parent-pid $$ >/dev/null & echo $!; wait", BRELVIX_DEMO_SERVER_EXE,
                std::to_string(port)},
       .stdout_to = shared::platform::Stream::Pipe});
  ASSERT_TRUE(parent) << parent.error().detailed();
  // The shell prints the background server's pid from `$!`, and the server's own output goes to
  // /dev/null, so the first line of the pipe is that number alone. `$$` gives the server the
  // shell's pid as its parent, and `wait` keeps the shell alive until it is killed.
  std::string line;
  char c = 0;
  while (::read(parent->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t server = std::stoi(line);
  // Waits until the server is really up; otherwise the shell could be killed before the server had
  // begun to run.
  ASSERT_TRUE(test_support::wait_until_listening(static_cast<std::uint16_t>(port)));

  // Ends and reaps the shell. The server is the shell's child and not the test's, so the test
  // cannot wait for it and watches /proc instead.
  ASSERT_TRUE(parent->kill());
  ASSERT_TRUE(parent->wait());
  // Gone, or ended and waiting for the system to reap it.
  auto running = [server] {
    // The file begins with pid, name in parentheses and state, as in "4242 (server) S". If the
    // process is gone the file cannot be opened, the extraction fails and the result is false.
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z" && state != "X";
  };
  // The server needs a moment to notice, so the state is polled every 10 ms for at most 10
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running());
  // EXPECT_FALSE lets the test go on after a failure, so a server that did not end by itself is
  // killed here and does not outlive the run.
  if (running()) ::kill(server, SIGKILL);
}

}  // namespace

#endif
