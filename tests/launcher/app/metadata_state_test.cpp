// The selected instance's metadata task against a loopback instance server:
// each outcome of the fetch, the fall-back to the copies on disk, the cache,
// and the replacing of a running task.
#include "app/metadata_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "support/digest.hpp"
#include "support/log_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = shared::version::version_metadata;
using launcher::app::BackgroundTask;
using launcher::app::FetchServices;
using launcher::app::MetadataFetchResult;
using launcher::app::MetadataState;
using launcher::app::MetadataStatus;
using launcher::version::CompleteVersionMetadata;
using launcher::version::SharedMetadata;
using launcher::version::VersionInfo;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

using test_support::sha1;

std::string document(std::string id, std::optional<std::string> parent = std::nullopt) {
  vm::VersionMetadata m;
  m.id = std::move(id);
  m.inherits_from = std::move(parent);
  m.main_class = "main." + m.id;
  m.java_version = vm::JavaVersion{17};
  return m.serialize();
}

// An entry as text, for readable failures.
std::string json_of(const VersionInfo& info) { return shared::json::write(info); }

struct Records : test_support::LogRecords {
  Records() : LogRecords("launcher::app::metadata_state") {}
};

template <class T>
bool wait_for_result(const std::optional<BackgroundTask<T>>& task) {
  for (int i = 0; i < 10000; ++i) {
    if (!task || task->has_result()) return task.has_value();
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class Metadata : public ::testing::Test {
 protected:
  Metadata() {
    config.data_directory = dir.path();
    services.client = *shared::http::Client::create();
    services.manifest_url = test_support::refused_url("/data/version_manifest.json");
    services.download.blocking = runtime.blocking_executor();
    services.download.connect_timeout = 500ms;
    services.download.head_timeout = 300ms;
    services.download.chunk_timeout = 1s;
    services.download.initial_concurrency = 1;
    services.download.completions_per_decision = 1;
  }

  // A task still running holds transfers of the HTTP client's thread; it
  // ends here, while the runtime it resumes on still exists.
  ~Metadata() override {
    if (!state.task) return;
    state.task->cancel();
    wait_for_result(state.task);
  }

  // The instance "Pack": its own document inherits from 1.20.1, with extra metadata.
  VersionInfo entry(const std::string& base) const {
    VersionInfo info;
    info.id = "pack-1.20.1";
    info.name = "Pack";
    info.url = base + "/v/pack.json";
    info.sha1 = sha1(own_text);
    info.inherits_from = {{"1.20.1", base + "/v/1.20.1.json", sha1(base_text)}};
    info.extra_metadata_url = base + "/extra/pack.json";
    info.extra_metadata_sha1 = sha1(extra_text);
    return info;
  }
  // The server has a newer own document than the stored copy, and cannot be reached.
  VersionInfo offline_entry() const {
    std::string base = test_support::refused_url("/");
    base.pop_back();
    auto info = entry(base);
    info.sha1 = sha1(newer_own_text);
    return info;
  }
  VersionInfo served_entry() const { return entry(server.base_url()); }
  // The server has a newer own document than the stored copy, and serves it.
  VersionInfo updated_entry() {
    server.on_get("/v/pack.json", test_support::Reply::json(newer_own_text));
    auto info = served_entry();
    info.sha1 = sha1(newer_own_text);
    return info;
  }
  void serve() {
    server.on_get("/v/1.20.1.json", test_support::Reply::json(base_text));
    server.on_get("/v/pack.json", test_support::Reply::json(own_text));
    server.on_get("/extra/pack.json", test_support::Reply::json(extra_text));
  }
  void store_local() {
    write_file(dir / "versions/1.20.1/1.20.1.json", base_text);
    write_file(dir / "versions/pack-1.20.1/pack-1.20.1.json", own_text);
    write_file(dir / "versions_extra/Pack.json", extra_text);
  }
  // `cached`: a record the cache holds for `info`, with the status it came with.
  MetadataFetchResult get(VersionInfo info, SharedMetadata cached = nullptr,
                          MetadataStatus cached_status = MetadataStatus::Ready) {
    std::optional<launcher::app::CachedMetadata> held;
    if (cached) held = launcher::app::CachedMetadata{info, std::move(cached), cached_status};
    return runtime.block_on(
        launcher::app::metadata_state::get_metadata(std::move(info), dir.path(), std::move(held), services.download));
  }
  void start(const VersionInfo& info) { state.set_metadata_task(runtime, config, info, context, services); }

  shared::runtime::Runtime runtime{2, 2};
  test_support::TestServer server;
  test_support::TempDir dir;
  launcher::config::Config config;
  launcher::gui::WindowContext context;
  FetchServices services;
  const std::string base_text = document("1.20.1");
  const std::string own_text = document("pack-1.20.1", "1.20.1");
  const std::string newer_own_text = document("pack-1.20.1-newer", "1.20.1");
  const std::string extra_text = R"({"recommended_xmx":"3G"})";
  MetadataState state;
};

void expect_pack(const SharedMetadata& m) {
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Pack");
  ASSERT_EQ(m->metadata.size(), 2u);
  EXPECT_EQ(m->get_parent_id(), "1.20.1");
  ASSERT_TRUE(m->extra_metadata);
  EXPECT_EQ(m->extra_metadata->recommended_xmx, "3G");
}

TEST_F(Metadata, CurrentFilesAreReadWithoutARequest) {
  store_local();
  serve();
  Records records;
  auto r = get(served_entry());
  EXPECT_EQ(r.status, MetadataStatus::Ready);
  expect_pack(r.metadata);
  EXPECT_EQ(r.version_info, served_entry());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(records.all().empty());
}

TEST_F(Metadata, MissingOrDifferentFilesAreDownloaded) {
  serve();
  write_file(dir / "versions/pack-1.20.1/pack-1.20.1.json", document("stale"));
  auto r = get(served_entry());
  EXPECT_EQ(r.status, MetadataStatus::Ready);
  expect_pack(r.metadata);
  EXPECT_EQ(read_file(dir / "versions/pack-1.20.1/pack-1.20.1.json"), own_text);
  EXPECT_EQ(read_file(dir / "versions_extra/Pack.json"), extra_text);
  EXPECT_EQ(server.requests().size(), 3u);

  // Without inherits_from only the own and the extra document are checked;
  // the base the chain reaches on disk is read as it is, unchecked.
  auto solo = served_entry();
  solo.inherits_from.clear();
  fs::remove(dir / "versions/pack-1.20.1/pack-1.20.1.json");
  fs::remove(dir / "versions_extra/Pack.json");
  write_file(dir / "versions/1.20.1/1.20.1.json", document("1.20.1-local"));
  r = get(solo);
  EXPECT_EQ(r.status, MetadataStatus::Ready);
  ASSERT_TRUE(r.metadata);
  EXPECT_EQ(r.metadata->metadata[0].id, "1.20.1-local");
  EXPECT_EQ(server.requests_to("/v/1.20.1.json").size(), 1u);  // only the first round's
  EXPECT_EQ(server.requests_to("/v/pack.json").size(), 2u);
  EXPECT_EQ(server.requests_to("/extra/pack.json").size(), 2u);
}

TEST_F(Metadata, NoConnectionFallsBackToTheCopiesOnDisk) {
  {
    Records records;
    auto r = get(offline_entry());  // nothing on disk either
    EXPECT_EQ(r.status, MetadataStatus::ReadLocalOffline);
    EXPECT_FALSE(r.metadata);
    auto logged = records.all();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, shared::logs::Level::Info);
    EXPECT_EQ(logged[0].message, "Metadata offline mode");
  }
  store_local();
  Records records;
  auto r = get(offline_entry());
  EXPECT_EQ(r.status, MetadataStatus::ReadLocalOffline);
  expect_pack(r.metadata);
  ASSERT_EQ(records.all().size(), 1u);
  EXPECT_EQ(records.all()[0].message, "Metadata offline mode");

  // A server that takes the connection and never answers counts the same.
  server.on("/v/1.20.1.json", test_support::Behaviour::DelayHead);
  write_file(dir / "versions/1.20.1/1.20.1.json", document("1.20.1-old"));  // differs: fetched
  r = get(served_entry());
  EXPECT_EQ(r.status, MetadataStatus::ReadLocalOffline);
  ASSERT_TRUE(r.metadata);
  EXPECT_EQ(r.metadata->metadata[0].id, "1.20.1-old");
}

TEST_F(Metadata, ASilentOrStalledServerFallsBackAtOnce) {
  // Through the window's state, which gives the documents the limit for small requests.
  services.small_request_timeout = 300ms;
  config.selected_instance_name = "Pack";
  store_local();
  write_file(dir / "versions/1.20.1/1.20.1.json", document("1.20.1-old"));  // differs: fetched
  serve();
  const std::string path = "/v/1.20.1.json";
  const test_support::Reply stalls[] = {
      test_support::Reply::json(base_text).with(test_support::Behaviour::DelayHead),
      test_support::Reply::json(base_text).with(test_support::Behaviour::StallAfterHeaders),
      test_support::Reply::json(base_text).with(test_support::Behaviour::StallMidBody, {}, 10),
  };
  for (const auto& reply : stalls) {
    SCOPED_TRACE(static_cast<int>(reply.behaviour));
    server.on(path, reply);
    const auto before = server.requests_to(path).size();
    state.cache.clear();
    start(served_entry());
    ASSERT_TRUE(wait_for_result(state.task));
    ASSERT_TRUE(state.update());
    EXPECT_EQ(state.status, MetadataStatus::ReadLocalOffline);
    auto metadata = state.get_version_metadata(config);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->metadata[0].id, "1.20.1-old");
    // One attempt: no round of retries before the fall-back.
    EXPECT_EQ(server.requests_to(path).size() - before, 1u);
  }
}

TEST_F(Metadata, ServerErrorReadsLocalOrFails) {
  server.otherwise(test_support::Reply::status_code(404));
  {
    Records records;
    auto r = get(served_entry());
    EXPECT_EQ(r.status, MetadataStatus::Error);
    EXPECT_FALSE(r.metadata);
    auto logged = records.all();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, shared::logs::Level::Error);
    const auto& m = logged[0].message;
    EXPECT_TRUE(m.starts_with("Error getting metadata:\n")) << m;
    EXPECT_NE(m.find("404"), std::string::npos) << m;
    EXPECT_NE(m.find("\nlocal metadata error:\n"), std::string::npos) << m;
    EXPECT_NE(m.find("No such file or directory"), std::string::npos) << m;
  }
  store_local();
  write_file(dir / "versions_extra/Pack.json", R"({"recommended_xmx":"2G"})");  // differs: fetched, 404
  Records records;
  auto r = get(served_entry());
  EXPECT_EQ(r.status, MetadataStatus::ReadLocalRemoteError);
  ASSERT_TRUE(r.metadata);
  EXPECT_EQ(r.metadata->extra_metadata->recommended_xmx, "2G");
  auto logged = records.all();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, shared::logs::Level::Error);
  EXPECT_TRUE(logged[0].message.starts_with("Error getting metadata (reading local instead):\n")) << logged[0].message;
  EXPECT_NE(logged[0].message.find("404"), std::string::npos);
}

// A record read from the copies on disk carries the entry of the documents
// it holds: the one they were last verified for while they still match it,
// else the entry asked for with the SHA-1 of each document as found, never
// the server's newer entry as it is (a sync of those files would record it).
TEST_F(Metadata, ACopyOnDiskCarriesTheEntryOfTheDocumentsItHolds) {
  serve();
  const VersionInfo verified = served_entry();
  auto r = get(verified);
  ASSERT_EQ(r.status, MetadataStatus::Ready);
  EXPECT_EQ(json_of(r.metadata->version_info), json_of(verified));

  // The server lists a newer own document that it cannot serve, or cannot be reached.
  VersionInfo newer = verified;
  newer.url = server.url("/v/pack-2.json");
  newer.sha1 = sha1(newer_own_text);
  server.on_status("/v/pack-2.json", 404);
  VersionInfo unreachable = offline_entry();
  for (const VersionInfo* asked : {&newer, &unreachable}) {
    r = get(*asked);
    ASSERT_TRUE(r.metadata);
    EXPECT_NE(r.status, MetadataStatus::Ready);
    EXPECT_EQ(json_of(r.version_info), json_of(*asked));  // the task's own entry stays what it was started for
    EXPECT_EQ(json_of(r.metadata->version_info), json_of(verified));
  }

  // The own document changed on disk since (as another launcher version or a
  // half-done update may leave it): the entry asked for, with what is there.
  write_file(dir / "versions/pack-1.20.1/pack-1.20.1.json", document("pack-1.20.1-other", "1.20.1"));
  r = get(newer);
  ASSERT_TRUE(r.metadata);
  VersionInfo as_found = newer;
  as_found.sha1 = sha1(document("pack-1.20.1-other", "1.20.1"));
  EXPECT_EQ(json_of(r.metadata->version_info), json_of(as_found));

  // Copies never verified by this launcher: the same rule.
  fs::remove_all(dir / "versions_extra");
  store_local();
  r = get(unreachable);
  ASSERT_TRUE(r.metadata);
  as_found = unreachable;
  as_found.sha1 = sha1(own_text);
  EXPECT_EQ(json_of(r.metadata->version_info), json_of(as_found));
}

TEST_F(Metadata, CachedRecordAnswersAtOnce) {
  store_local();
  auto local = get(offline_entry());
  ASSERT_TRUE(local.metadata);
  fs::remove_all(dir / "versions");
  auto r = get(served_entry(), local.metadata);
  EXPECT_EQ(r.status, MetadataStatus::Ready);
  EXPECT_EQ(r.metadata, local.metadata);
  // A record the copies on disk gave after a failed check says so again.
  auto fallen_back = get(served_entry(), local.metadata, MetadataStatus::ReadLocalRemoteError);
  EXPECT_EQ(fallen_back.status, MetadataStatus::ReadLocalRemoteError);
  EXPECT_EQ(fallen_back.metadata, local.metadata);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Metadata, StateCachesUntilRefresh) {
  store_local();
  config.selected_instance_name = "Pack";
  EXPECT_EQ(state.status, MetadataStatus::Getting);
  EXPECT_FALSE(state.update());

  // Offline start: the local record is cached.
  const VersionInfo offline = offline_entry();
  const auto repaints = context.repaint().request_count();
  start(offline);
  EXPECT_EQ(state.status, MetadataStatus::Getting);
  ASSERT_TRUE(wait_for_result(state.task));
  EXPECT_GT(context.repaint().request_count(), repaints);
  EXPECT_TRUE(state.update());
  EXPECT_FALSE(state.task);
  EXPECT_EQ(state.status, MetadataStatus::ReadLocalOffline);
  const SharedMetadata offline_record = state.get_version_metadata(config);
  expect_pack(offline_record);

  // Another instance, unknown everywhere: no record for it, and none given out.
  auto other = offline_entry();
  other.name = "Other";
  config.selected_instance_name = "Other";
  start(other);
  ASSERT_TRUE(wait_for_result(state.task));
  state.update();
  EXPECT_EQ(state.status, MetadataStatus::ReadLocalOffline);
  EXPECT_FALSE(state.get_version_metadata(config));
  EXPECT_EQ(state.cache.count("Other"), 0u);

  // Back to the first, for the same entry: the cached record, without asking
  // the (now reachable) server, still saying that it came from the disk.
  serve();
  config.selected_instance_name = "Pack";
  start(offline);
  ASSERT_TRUE(wait_for_result(state.task));
  state.update();
  EXPECT_EQ(state.status, MetadataStatus::ReadLocalOffline);
  EXPECT_EQ(state.get_version_metadata(config), offline_record);
  EXPECT_TRUE(server.requests().empty());

  // A list that names another entry for it: the record answers only for the
  // entry it was made from, so the new one is fetched.
  const auto updated = updated_entry();
  start(updated);
  ASSERT_TRUE(wait_for_result(state.task));
  state.update();
  EXPECT_EQ(state.status, MetadataStatus::Ready);
  EXPECT_EQ(server.requests_to("/v/pack.json").size(), 1u);
  auto fresh = state.get_version_metadata(config);
  expect_pack(fresh);
  EXPECT_EQ(fresh->get_id(), "pack-1.20.1-newer");
  EXPECT_NE(fresh, offline_record);
  expect_pack(offline_record);  // holders of the old record keep it

  // Refresh: the cache is emptied, so the next task checks the files again
  // (current now: read without a download) and reads a new record.
  state.status = MetadataStatus::Getting;
  state.cache.clear();
  EXPECT_FALSE(state.get_version_metadata(config));
  start(updated);
  ASSERT_TRUE(wait_for_result(state.task));
  state.update();
  EXPECT_EQ(state.status, MetadataStatus::Ready);
  EXPECT_EQ(server.requests_to("/v/pack.json").size(), 1u);
  auto reread = state.get_version_metadata(config);
  expect_pack(reread);
  EXPECT_NE(reread, fresh);
}

TEST_F(Metadata, PickingAnotherInstanceCancelsTheRunningTask) {
  store_local();
  server.on("/v/pack.json", test_support::Behaviour::DelayHead);  // stalls until the server stops
  auto stalled = served_entry();
  stalled.sha1 = sha1("something else");  // differs from the stored copy: fetched
  auto quick = offline_entry();
  quick.name = "Quick";

  start(stalled);
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.in_flight == 1; }));
  start(quick);
  ASSERT_TRUE(wait_for_result(state.task));
  EXPECT_TRUE(state.update());
  EXPECT_EQ(state.status, MetadataStatus::ReadLocalOffline);
  EXPECT_EQ(state.cache.size(), 0u);  // "Quick" has nothing on disk; "Pack" never reported
  EXPECT_FALSE(state.task);
  EXPECT_TRUE(server.wait_until([](const auto& s) { return s.connections_open == 0; }));

  // A task cancelled while its handle is still held reports as cancelled.
  state.cache["Kept"] = {VersionInfo{}, std::make_shared<const CompleteVersionMetadata>()};
  start(stalled);
  ASSERT_TRUE(server.wait_until([](const auto& s) { return s.in_flight == 1; }));
  state.task->cancel();
  ASSERT_TRUE(wait_for_result(state.task));
  state.status = MetadataStatus::Ready;
  EXPECT_TRUE(state.update());
  EXPECT_EQ(state.status, MetadataStatus::Getting);
  EXPECT_FALSE(state.task);
  EXPECT_EQ(state.cache.size(), 1u);
}

asio::awaitable<MetadataFetchResult> finished_with(MetadataFetchResult result) { co_return result; }

TEST_F(Metadata, ResultWithoutRecordRemovesTheCachedOne) {
  auto old_record = std::make_shared<const CompleteVersionMetadata>();
  state.cache["Pack"] = {VersionInfo{}, old_record};
  state.cache["Other"] = {VersionInfo{}, old_record};
  MetadataFetchResult failed;
  failed.version_info = served_entry();
  failed.status = MetadataStatus::Error;
  state.task = BackgroundTask<MetadataFetchResult>::with_callback(finished_with(failed), runtime, [] {});
  ASSERT_TRUE(wait_for_result(state.task));
  state.update();
  EXPECT_EQ(state.status, MetadataStatus::Error);
  EXPECT_EQ(state.cache.count("Pack"), 0u);
  EXPECT_EQ(state.cache.count("Other"), 1u);

  config.selected_instance_name.reset();
  EXPECT_FALSE(state.get_version_metadata(config));
}

}  // namespace
