// The instance-list fetch against a loopback instance server: each outcome,
// and what a finished fetch changes in the configuration, the instance
// storage and the metadata state.
#include "app/manifest_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using launcher::app::BackgroundTask;
using launcher::app::FetchServices;
using launcher::app::FetchStatus;
using launcher::app::ManifestFetchResult;
using launcher::app::ManifestState;
using launcher::app::MetadataState;
using launcher::app::MetadataStatus;
using launcher::version::InstanceStatus;
using launcher::version::InstanceStorage;
using launcher::version::LocalInstance;
using launcher::version::VersionInfo;
using namespace std::chrono_literals;

// Each instance gathers the records of the fetch code under test, so a test can count them and
// read their text.
struct Records : test_support::LogRecords {
  Records() : LogRecords("launcher::app::manifest_state") {}
};

// An entry whose metadata lives nowhere (its metadata task ends offline soon).
VersionInfo entry(std::string id, std::optional<std::string> name = std::nullopt) {
  // Made once and then reused, so two calls with the same id and name give equal entries. The
  // tests rely on this when they compare a stored list with a freshly built one.
  static const std::string nowhere = test_support::refused_url("/v/");
  VersionInfo info;
  info.id = std::move(id);
  info.url = nowhere + info.id + ".json";
  // A SHA-1 in hex has 40 digits, so the field has the right length.
  info.sha1 = std::string(40, '0');
  info.name = std::move(name);
  return info;
}

// Writes the body through the launcher's own manifest struct, so the served lists follow the
// format that the fetch reads. The malformed body in the outcome test is written by hand for that
// reason.
std::string manifest_of(const std::vector<VersionInfo>& versions) {
  launcher::app::VersionManifest m;
  m.versions = versions;
  return shared::json::write(m);
}

class Manifest : public ::testing::Test {
 protected:
  Manifest() {
    config.data_directory = dir.path();
    services.client = *shared::http::Client::create();
    services.manifest_url = server.url("/data/version_manifest.json");
    // Short limits let the cases with a silent or stalled server end quickly instead of holding up
    // the run.
    services.manifest_head_timeout = 300ms;
    services.small_request_timeout = 300ms;
    services.download.blocking = runtime.blocking_executor();
    services.download.connect_timeout = 300ms;
    services.download.initial_concurrency = 1;
    services.download.completions_per_decision = 1;
  }
  // Tasks still running hold transfers of the HTTP client's thread; they
  // end here, while the runtime they resume on still exists.
  ~Manifest() override {
    drain(manifest.task);
    drain(metadata.task);
  }
  // Cancels the task and polls until it has a result, for 10000 sleeps of 1 ms, so at least 10
  // seconds before it gives up. An empty optional returns at once. It is a template because the
  // two tasks carry different result types.
  template <class T>
  static void drain(std::optional<BackgroundTask<T>>& task) {
    if (!task) return;
    task->cancel();
    for (int i = 0; i < 10000 && !task->has_result(); ++i) std::this_thread::sleep_for(1ms);
  }
  // Runs the fetch alone and blocks for its result, without going through ManifestState, so
  // neither the configuration nor the storage is involved.
  ManifestFetchResult fetch(std::string url) {
    return runtime.block_on(
        launcher::app::manifest_state::fetch_manifest(services.client, std::move(url), services.manifest_head_timeout));
  }
  // Tests call this again to change the list between two fetches of the same path.
  void serve(const std::vector<VersionInfo>& versions) {
    server.on_get("/data/version_manifest.json", test_support::Reply::json(manifest_of(versions)));
  }
  // Starts a fetch, waits for it, and applies it as a frame would.
  void fetch_and_update() {
    // The order matters: update is called once the task has a result, so its return value of true
    // means that a finished fetch was applied. The ASSERT macros need a void function and leave
    // just this helper when they fail.
    manifest.set_fetch_task(runtime, context, services);
    ASSERT_TRUE(wait_for_result());
    ASSERT_TRUE(manifest.update(config, storage, metadata, runtime, context, services));
  }
  // True means that a task is held and has finished, which includes a cancelled one. False means
  // that there is no task or that the polling ran out.
  bool wait_for_result() {
    for (int i = 0; i < 10000; ++i) {
      if (!manifest.task || manifest.task->has_result()) return manifest.task.has_value();
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Declared first so that it is destroyed last: members go in reverse order, so the tasks, the
  // services and the server are gone before the runtime.
  shared::runtime::Runtime runtime{2, 2};
  test_support::TestServer server;
  test_support::TempDir dir;
  launcher::config::Config config;
  launcher::gui::WindowContext context;
  FetchServices services;
  ManifestState manifest;
  InstanceStorage storage;
  MetadataState metadata;
};

TEST_F(Manifest, EachOutcomeOfTheFetch) {
  server.on_get("/one.json", test_support::Reply::json(manifest_of({entry("a")})));
  server.on_get("/two.json", test_support::Reply::json(manifest_of({entry("a"), entry("b", "B")})));
  server.on_status("/missing.json", 404);
  // A 523 is an answer from a gateway that cannot reach the origin, so it is expected to count as
  // Offline without a record, unlike the 404 above.
  server.on_status("/origin-down.json", 523);
  // Valid JSON whose entry has an id but no url or sha1. The request itself succeeds, and the
  // outcome must still be Error.
  server.on_get("/broken.json", test_support::Reply::json(R"({"versions":[{"id":"a"}]})"));
  server.on("/silent.json", test_support::Behaviour::DelayHead);

  struct Case {
    std::string url;
    FetchStatus status;
    std::size_t entries;
    // True for the Error rows: being offline is an expected state and leaves no record.
    bool logged;
  };
  const std::vector<Case> cases = {
      {server.url("/one.json"), FetchStatus::Fetched, 1, false},
      {server.url("/two.json"), FetchStatus::Fetched, 2, false},
      {server.url("/missing.json"), FetchStatus::Error, 0, true},
      {test_support::refused_url("/data/version_manifest.json"), FetchStatus::Offline, 0, false},
      {server.url("/origin-down.json"), FetchStatus::Offline, 0, false},
      {server.url("/broken.json"), FetchStatus::Error, 0, true},
      {server.url("/silent.json"), FetchStatus::Offline, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new collector per case keeps the record of one failure out of the count of the next.
    Records records;
    auto r = fetch(c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.manifest.has_value(), c.status == FetchStatus::Fetched);
    if (r.manifest) {
      EXPECT_EQ(r.manifest->versions.size(), c.entries);
    }
    auto logged = records.all();
    // Stops here on a wrong count, so that the index below never reads an empty list.
    ASSERT_EQ(logged.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logged[0].level, shared::logs::Level::Error);
      EXPECT_TRUE(logged[0].message.starts_with("Error fetching version manifest:\n")) << logged[0].message;
    }
  }

  // The record holds the HTTP client's status error in its debug form.
  Records records;
  fetch(server.url("/missing.json"));
  // Built from the same status and URL, so the check follows the error's own debug text instead of
  // repeating it here.
  auto expected = shared::Error::http_status(404, server.url("/missing.json")).detailed();
  EXPECT_EQ(records.all().at(0).message, "Error fetching version manifest:\n" + expected);
}

TEST_F(Manifest, OnlyOfferedInstanceIsSelectedAndItsMetadataFetched) {
  serve({entry("solo", "Solo")});
  // Taken before the fetch, because the check below needs growth and not an exact number of
  // repaints.
  const auto repaints = context.repaint().request_count();
  fetch_and_update();
  EXPECT_GT(context.repaint().request_count(), repaints);
  EXPECT_EQ(manifest.status, FetchStatus::Fetched);
  EXPECT_FALSE(manifest.task);
  // The selection holds the name "Solo", not the id "solo".
  EXPECT_EQ(config.selected_instance_name, "Solo");
  // Read back from disk, since the configuration in memory would not show that the choice was
  // saved.
  auto saved = launcher::config::Config::try_load(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->selected_instance_name, "Solo");
  ASSERT_TRUE(storage.remote_versions);
  EXPECT_EQ(*storage.remote_versions, std::vector<VersionInfo>{entry("solo", "Solo")});
  // The instance is known from the remote list alone, with no local copy.
  EXPECT_EQ(storage.get_instance("Solo")->status, InstanceStatus::Missing);
  EXPECT_TRUE(metadata.task);  // started in the same frame
  EXPECT_EQ(metadata.status, MetadataStatus::Getting);
}

TEST_F(Manifest, SelectionIsLeftAloneOtherwise) {
  // One offered instance while another one is selected.
  serve({entry("solo")});
  config.selected_instance_name = "mine";
  fetch_and_update();
  EXPECT_EQ(config.selected_instance_name, "mine");
  // An unchanged selection must not cause the configuration to be written.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  EXPECT_FALSE(metadata.task);  // the storage does not know "mine"

  // Two offered instances, none selected.
  serve({entry("a"), entry("b")});
  // With two entries there is no single obvious choice, so the selection has to stay empty, and
  // without one no metadata is fetched.
  config.selected_instance_name.reset();
  fetch_and_update();
  EXPECT_FALSE(config.selected_instance_name);
  EXPECT_EQ(storage.remote_versions->size(), 2u);
  EXPECT_FALSE(metadata.task);
}

TEST_F(Manifest, FailedFetchKeepsTheListAndStillFetchesMetadata) {
  serve({entry("a"), entry("b")});
  fetch_and_update();
  // A copy from the successful fetch, against which the list is compared after each failure.
  const auto list = storage.remote_versions;

  config.selected_instance_name = "local-only";
  // Absent from the remote list but known to the storage, so its metadata can be fetched even when
  // the list cannot.
  storage.instances.push_back(LocalInstance{entry("local-only"), InstanceStatus::UpToDate});
  for (const auto& [url, status] : std::vector<std::pair<std::string, FetchStatus>>{
           {test_support::refused_url("/data/version_manifest.json"), FetchStatus::Offline},
           {server.url("/nothing-here.json"), FetchStatus::Error}}) {
    SCOPED_TRACE(url);
    services.manifest_url = url;
    // Cleared in each round, or the task left by the first round would satisfy the check in the
    // second.
    metadata.task.reset();
    fetch_and_update();
    EXPECT_EQ(manifest.status, status);
    EXPECT_EQ(storage.remote_versions, list);
    EXPECT_TRUE(metadata.task);
  }
}

TEST_F(Manifest, AListWhoseBodyStallsCountsAsOffline) {
  // The head arrives at once, then the body stops until the server does.
  const std::string list = manifest_of({entry("a"), entry("b")});
  server.on("/after-head.json", test_support::Reply::json(list).with(test_support::Behaviour::StallAfterHeaders));
  server.on("/mid-body.json", test_support::Reply::json(list).with(test_support::Behaviour::StallMidBody, {}, 20));
  config.selected_instance_name = "local-only";
  storage.instances.push_back(LocalInstance{entry("local-only"), InstanceStatus::UpToDate});
  for (const char* path : {"/after-head.json", "/mid-body.json"}) {
    SCOPED_TRACE(path);
    services.manifest_url = server.url(path);
    metadata.task.reset();
    fetch_and_update();
    EXPECT_EQ(manifest.status, FetchStatus::Offline);
    // No earlier fetch succeeded here, so a value would have come from the stalled reply.
    EXPECT_FALSE(storage.remote_versions);
    EXPECT_TRUE(metadata.task);  // the instance goes on with its copies on disk
  }
}

TEST_F(Manifest, RefreshCancelsTheRunningFetch) {
  server.on("/slow.json", test_support::Behaviour::DelayHead);
  serve({entry("a"), entry("b")});
  auto slow = services;
  slow.manifest_url = server.url("/slow.json");
  // With the usual 300 ms the slow fetch could time out by itself, and the test would not show
  // that the refresh ended it.
  slow.manifest_head_timeout = 60s;
  manifest.set_fetch_task(runtime, context, slow);
  // Waits until the request has reached the server. A fetch replaced earlier might never send it,
  // and the count of two requests below would not be met.
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.in_flight == 1; }));

  // The refresh action.
  manifest.status = FetchStatus::Fetching;
  manifest.set_fetch_task(runtime, context, services);
  metadata.status = MetadataStatus::Getting;
  metadata.cache.clear();
  // Two requests are the slow one and its replacement. At most one open connection means that the
  // slow one was dropped, whether or not the new one is still open.
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open <= 1 && s.requests == 2; }));

  ASSERT_TRUE(wait_for_result());
  EXPECT_TRUE(manifest.update(config, storage, metadata, runtime, context, services));
  EXPECT_EQ(manifest.status, FetchStatus::Fetched);
  EXPECT_EQ(storage.remote_versions->size(), 2u);
  EXPECT_FALSE(manifest.task);
  // The first update took the task, so a second call has nothing to apply and returns false.
  EXPECT_FALSE(manifest.update(config, storage, metadata, runtime, context, services));

  // A fetch cancelled while its handle is still held: Fetching, nothing else.
  manifest.set_fetch_task(runtime, context, slow);
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.in_flight == 1; }));
  manifest.task->cancel();
  ASSERT_TRUE(wait_for_result());
  // Set to a different value so that the change to Fetching can be seen.
  manifest.status = FetchStatus::Error;
  // "a" is in the stored list, so a metadata fetch would be possible. The empty task below shows
  // that a cancelled fetch does not start one.
  config.selected_instance_name = "a";
  EXPECT_TRUE(manifest.update(config, storage, metadata, runtime, context, services));
  EXPECT_EQ(manifest.status, FetchStatus::Fetching);
  EXPECT_EQ(storage.remote_versions->size(), 2u);
  EXPECT_FALSE(metadata.task);
}

}  // namespace
