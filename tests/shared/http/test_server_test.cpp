// The loopback server's own features that the client tests do not already lean on.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "http_fixture.hpp"

namespace {

using test_support::Behaviour;

class TestServerFeatures : public http_test::HttpTest {};

TEST_F(TestServerFeatures, ServesFilesAndLogsRequests) {
  const auto dir = std::filesystem::path(BRELVIX_BINARY_DIR) / "test_server_files";
  std::filesystem::create_directories(dir);
  {
    // The stream is closed at the end of this block, so the bytes are in the file before the
    // server reads it.
    std::ofstream out(dir / "a.bin", std::ios::binary);
    out << "file bytes";
  }
  server.on_file("/a.bin", dir / "a.bin");
  // This file is never created: the route can still be registered, and a request for it gets a
  // 404.
  server.on_file("/gone.bin", dir / "gone.bin");
  auto client = make_client();

  EXPECT_EQ(run(client->get_text(server.url("/a.bin?v=2"), {.headers = {{"X-Probe", "1"}}})), "file bytes");
  auto missing = run(client->get_text(server.url("/gone.bin")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().http_status(), 404);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/a.bin");
  EXPECT_EQ(log[0].target, "/a.bin?v=2");
  EXPECT_EQ(log[0].header("x-probe"), "1");
  // Not strictly less, because two quick requests may get the same clock value.
  EXPECT_LE(log[0].time, log[1].time);
  EXPECT_EQ(server.requests_to("/gone.bin").size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST_F(TestServerFeatures, CountsRequestsInFlightAndStopEndsStalls) {
  server.on("/hold", Behaviour::DelayHead);  // answers only when the server stops
  auto client = make_client();
  std::vector<std::future<shared::Result<std::string>>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(asio::co_spawn(runtime.executor(), client->get_text(server.url("/hold")), asio::use_future));
  }
  // Stopping before all three have arrived would make the counts below depend on timing.
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.in_flight == 3; }));
  EXPECT_EQ(server.max_in_flight(), 3u);
  // None of the three has been answered, so no connection was free for another to reuse.
  EXPECT_EQ(server.connections_accepted(), 3u);

  // Has to come before the futures are read: the replies are held until the server stops, so
  // waiting first would not end.
  server.stop();
  for (auto& f : pending) {
    auto result = f.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().client_code(), 52) << result.error().detailed();  // closed without a reply
  }
}

}  // namespace
