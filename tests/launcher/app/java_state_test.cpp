/*
 * Checks how JavaState::update turns ended check and download tasks into a status, a java_paths
 * entry and a saved config file. Several tests put tasks that have already ended into the state's
 * fields, so that a single update shows a single transition. Others let real work run, against an
 * empty list of search locations, a refused address or a local server with a broken reply. The
 * selected target is passed to update separately from the target inside a result, and much of the
 * table is about the two differing.
 */
#include "app/java_state.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "logs.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::app::BackgroundTask;
using launcher::app::JavaCheckOutcome;
using launcher::app::JavaDownloadResult;
using launcher::app::JavaState;
using launcher::app::JavaStatus;
using launcher::app::JavaTarget;
using launcher::app::java_state::JavaCheckResult;

template <class T>
asio::awaitable<T> ready(T value) {
  // The value is a by-value parameter and so lives in the coroutine's own frame, independent of
  // the caller.
  co_return value;
}

class JavaStateTest : public ::testing::Test {
 public:
  // settings() is called while members are still being initialised. That works because it reads
  // just `dir`, which is declared before `java`.
  JavaStateTest() : runtime(2, 2), java(ctx, settings()) {
    config.data_directory = dir.path();
  }

  launcher::app::JavaSettings settings() {
    launcher::app::JavaSettings s;
    s.context.search_locations = {};  // nothing on the machine is probed
    // A download started from these settings meets a refused connection, so it ends as
    // NoConnection without any network.
    s.download.metadata_url = test_support::refused_url("/meta");
    s.download.temp_root = dir.path();
    return s;
  }

  // A task that has already finished with `value`.
  template <class T>
  BackgroundTask<T> finished(T value) {
    // Shared between this function and the callback: the wait can return while set_value is still
    // finishing on a runtime thread, and the callback's copy keeps the promise alive until then.
    auto done = std::make_shared<std::promise<void>>();
    auto task = BackgroundTask<T>::with_callback(ready(std::move(value)), runtime, [done] { done->set_value(); });
    done->get_future().wait();
    return task;
  }
  // A task that was cancelled before it ended.
  template <class T>
  BackgroundTask<T> cancelled() {
    auto done = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::promise<void>>();
    // The timer is a parameter and not a capture. Parameters are copied into the coroutine frame,
    // whereas captures would stay in the lambda object, which is gone once this function returns.
    auto never = [](std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<T> {
      co_await timer->async_wait(asio::use_awaitable);
      T value;
      co_return value;
    };
    auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), std::chrono::hours(1));
    auto task = BackgroundTask<T>::with_callback(never(timer), runtime, [done] { done->set_value(); });
    // Cancelling works whether or not the coroutine has reached its wait; with an hour on the
    // timer it cannot have ended by itself.
    task.cancel();
    done->get_future().wait();
    return task;
  }

  JavaCheckOutcome check(JavaCheckResult result, JavaTarget target) {
    JavaCheckOutcome outcome;
    outcome.result = std::move(result);
    outcome.target = std::move(target);
    return outcome;
  }
  JavaDownloadResult download(JavaStatus status, JavaTarget target, fs::path path = {}) {
    JavaDownloadResult result;
    result.status = status;
    result.target = std::move(target);
    // An installation is attached for Installed alone; with any other status `path` is ignored.
    if (status == JavaStatus::Installed) result.java_installation = shared::java::JavaInstallation{"17.0.8", path};
    return result;
  }
  // Tells whether the config file was written since the last call, and removes it so that the next
  // call starts afresh.
  bool saved() {
    bool was = fs::exists(config.file_path());
    fs::remove(config.file_path());
    return was;
  }

  test_support::TempDir dir;
  // Declared before `java`, so tasks still held by the state are destroyed while the runtime
  // exists.
  shared::runtime::Runtime runtime;
  launcher::gui::WindowContext ctx;
  launcher::config::Config config;
  JavaState java;
  JavaTarget selected{"Survival", "17"};
  JavaTarget other{"Creative", "21"};
};

TEST_F(JavaStateTest, StartsCheckingWithAMegabyteBar) {
  EXPECT_EQ(java.status, JavaStatus::Checking);
  EXPECT_FALSE(java.check_java_task);
  EXPECT_FALSE(java.download_java_task);
  EXPECT_EQ(java.progress_bar->state().unit, (shared::progress::ProgressUnit{"MB", 1048576}));
}

TEST_F(JavaStateTest, DueCheckRunsAndItsResultIsRecorded) {
  config.java_paths["Survival"] = (dir / "missing-java").string();
  // The state starts as Checking with no task, which makes a check due: this first update starts
  // it, and the one after the loop takes its result.
  java.update(runtime, selected, config);
  ASSERT_TRUE(java.check_java_task);
  EXPECT_EQ(java.status, JavaStatus::Checking);
  while (!java.check_java_task->has_result()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  java.update(runtime, selected, config);
  EXPECT_EQ(java.status, JavaStatus::NotInstalled);  // nothing fits on a machine with no locations
  EXPECT_FALSE(java.check_java_task);
  // A check that finds nothing also removes the configured path that did not work, and that change
  // is saved.
  EXPECT_FALSE(config.java_paths.contains("Survival"));
  EXPECT_TRUE(saved());
}

// Each row: the result a task ends with, the status it leads to, the
// java_paths entry of the selected instance afterwards, whether config.json
// was written.
TEST_F(JavaStateTest, TransitionsTable) {
  // No file is created here. update records the path a task reports without needing it to exist.
  const fs::path found = dir / "java" / "17" / "bin" / "java";
  struct Row {
    std::string name;
    std::function<void(JavaStateTest&)> inject;
    JavaStatus before;
    JavaStatus after;
    // Empty means the entry was removed. "/old/java" is the value set before each row, so seeing
    // it again means the entry was left alone.
    std::optional<std::string> entry;  // java_paths["Survival"] afterwards
    bool saves;
  };
  std::vector<Row> rows = {
      {"check found", [&](JavaStateTest& t) { t.java.check_java_task = t.finished(t.check(JavaCheckResult::found(found), t.selected)); },
       JavaStatus::Checking, JavaStatus::Installed, found.string(), true},
      {"check found nothing", [](JavaStateTest& t) { t.java.check_java_task = t.finished(t.check(JavaCheckResult::not_found(), t.selected)); },
       JavaStatus::Checking, JavaStatus::NotInstalled, std::nullopt, true},
      {"check cancelled", [](JavaStateTest& t) { t.java.check_java_task = t.cancelled<JavaCheckOutcome>(); },
       JavaStatus::Checking, JavaStatus::NotInstalled, "/old/java", false},
      {"download installed", [&](JavaStateTest& t) { t.java.download_java_task = t.finished(t.download(JavaStatus::Installed, t.selected, found)); },
       JavaStatus::NotInstalled, JavaStatus::Installed, found.string(), true},
      {"download without connection", [](JavaStateTest& t) { t.java.download_java_task = t.finished(t.download(JavaStatus::NoConnection, t.selected)); },
       JavaStatus::NotInstalled, JavaStatus::NoConnection, "/old/java", false},
      {"download failed", [](JavaStateTest& t) { t.java.download_java_task = t.finished(t.download(JavaStatus::DownloadError, t.selected)); },
       JavaStatus::NoConnection, JavaStatus::DownloadError, "/old/java", false},
      {"download cancelled",
       [](JavaStateTest& t) {
         t.java.download_java_task = t.cancelled<JavaDownloadResult>();
         // A cancelled task brings no target with it, so download_target has to say whose download
         // it was. Here it is the selected instance, hence NotInstalled; the later row with
         // `other` leaves the status as it was.
         t.java.download_target = t.selected;
       },
       JavaStatus::DownloadError, JavaStatus::NotInstalled, "/old/java", false},
      // Check results for another instance are recorded for it and leave the selected one's status.
      {"check for another instance", [](JavaStateTest& t) { t.java.check_java_task = t.finished(t.check(JavaCheckResult::found("/x/java"), t.other)); },
       JavaStatus::NotInstalled, JavaStatus::NotInstalled, "/old/java", true},
      // A download records its runtime only while its instance is selected with the
      // version it was started for; the selected instance may then find the runtime itself.
      {"download for another instance", [](JavaStateTest& t) { t.java.download_java_task = t.finished(t.download(JavaStatus::Installed, t.other, "/y/java")); },
       JavaStatus::NotInstalled, JavaStatus::Checking, "/old/java", false},
      {"download for a version the instance no longer needs",
       [](JavaStateTest& t) {
         // The name matches the selected instance but the version, 8 against 17, does not, so
         // neither the path nor the status may change.
         t.java.download_java_task = t.finished(t.download(JavaStatus::Installed, JavaTarget{"Survival", "8"}, "/z/java"));
       },
       JavaStatus::Installed, JavaStatus::Installed, "/old/java", false},
      {"download cancelled for another instance",
       [](JavaStateTest& t) {
         t.java.download_java_task = t.cancelled<JavaDownloadResult>();
         t.java.download_target = t.other;
       },
       JavaStatus::Installed, JavaStatus::Installed, "/old/java", false},
      {"failed download for another instance", [](JavaStateTest& t) { t.java.download_java_task = t.finished(t.download(JavaStatus::DownloadError, t.other)); },
       JavaStatus::Installed, JavaStatus::Installed, "/old/java", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one state, so leftovers are cleared first. A row that ends in Checking, for
    // instance, may have left a new check running.
    java.check_java_task.reset();
    java.download_java_task.reset();
    java.download_target.reset();
    config.java_paths["Survival"] = "/old/java";
    // Called for its side effect: it deletes a config file left by the row before, so the later
    // call reports this row's writes.
    saved();
    java.status = row.before;
    row.inject(*this);
    java.update(runtime, selected, config);
    EXPECT_EQ(java.status, row.after);
    auto it = config.java_paths.find("Survival");
    EXPECT_EQ(it == config.java_paths.end() ? std::nullopt : std::optional<std::string>(it->second), row.entry);
    EXPECT_EQ(saved(), row.saves);
    EXPECT_FALSE(java.download_java_task);
  }
  EXPECT_EQ(config.java_paths.at("Creative"), "/x/java");  // the check's path; the download recorded nothing
}

TEST_F(JavaStateTest, NewCheckReplacesTheRunningOne) {
  java.status = JavaStatus::Installed;
  java.set_check_java_task(runtime, selected, config);
  EXPECT_EQ(java.status, JavaStatus::Checking);
  // Overwrites the check started above and so drops its handle. The status must then come from the
  // injected result, not from the replaced task.
  java.check_java_task = finished(check(JavaCheckResult::found("/new/java"), selected));
  java.update(runtime, selected, config);
  EXPECT_EQ(java.status, JavaStatus::Installed);
  EXPECT_EQ(config.java_paths.at("Survival"), "/new/java");
}

TEST_F(JavaStateTest, DownloadWithoutConnectionIsNotLoggedAndFinishesTheBar) {
  // The listener may be called from runtime threads, hence the mutex. Both are declared before the
  // listener, which is therefore destroyed before the things its callback refers to.
  std::vector<shared::logs::Record> records;
  std::mutex mutex;
  auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
    std::lock_guard lock(mutex);
    records.push_back(r);
  });
  // Leaves the bar partly filled, 5 of 99, so that `finished` below must come from the download.
  java.progress_bar->set_length(99);
  java.progress_bar->inc(5);
  java.set_download_java_task(runtime, selected, config);
  ASSERT_TRUE(java.download_java_task);
  while (!java.download_java_task->has_result()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before update is called, which shows that the task itself finishes the bar and sets its
  // message.
  auto state = java.progress_bar->state();
  EXPECT_TRUE(state.finished);
  EXPECT_EQ(state.message, launcher::lang::LangMessage(launcher::lang::LangMessage::DownloadingJava{}));
  java.update(runtime, selected, config);
  EXPECT_EQ(java.status, JavaStatus::NoConnection);
  std::lock_guard lock(mutex);
  // Being offline is an expected outcome, so this target must stay silent; records of other
  // targets are allowed.
  for (const auto& r : records) EXPECT_NE(r.target, "launcher::app::java_state") << r.message;
}

TEST_F(JavaStateTest, MalformedServiceReplyIsOneErrorRecord) {
  test_support::TestServer server;
  // The request itself succeeds and parsing the body fails, so the outcome must be DownloadError
  // and not NoConnection.
  server.on("/meta", test_support::Reply::json("{not json"));
  std::vector<shared::logs::Record> records;
  std::mutex mutex;
  auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
    std::lock_guard lock(mutex);
    // Keeps records of this one target, so that log lines of other components cannot upset the
    // count below.
    if (r.target == "launcher::app::java_state") records.push_back(r);
  });
  shared::java::DownloadSettings download;
  download.metadata_url = server.url("/meta");
  download.temp_root = dir.path();
  shared::java::Context context;
  context.blocking = runtime.blocking_executor();
  // Calls the download coroutine directly and blocks until it ends, with no task or update
  // between. The parse failure must come back as a result that still carries its target, not as an
  // exception.
  auto result = runtime.block_on(launcher::app::java_state::download_java(context, download, selected, dir / "java",
                                                                          java.progress_bar));
  EXPECT_EQ(result.status, JavaStatus::DownloadError);
  EXPECT_FALSE(result.java_installation);
  EXPECT_EQ(result.target, selected);
  std::lock_guard lock(mutex);
  // Stops the test if the count is wrong, since the next lines read records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, shared::logs::Level::Error);
  EXPECT_TRUE(records[0].message.starts_with("Error downloading Java:\n")) << records[0].message;
}

}  // namespace
