// The desktop opener when xdg-open cannot be started.
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "logs.hpp"
#include "support/temp_dir.hpp"

namespace {

// PATH pointed at an empty folder while alive, so no program is found.
class NoProgramsOnPath {
 public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv refers
  // to the environment itself and may no longer be valid after the change. When PATH was not set,
  // old_ stays empty.
  explicit NoProgramsOnPath(const std::string& folder) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~NoProgramsOnPath() {
    // An empty old_ means PATH did not exist, so it is removed again. Setting it to an empty
    // string would leave later tests with a different environment.
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(XdgOpener, AFailedStartNamesOnlyTheSchemeAndHostOfALink) {
  std::mutex mutex;
  std::vector<shared::logs::Record> records;  // of every target
  // The callback holds mutex and records by reference. Both are declared before listener, so they
  // are destroyed after it.
  auto listener = shared::logs::add_listener([&](const shared::logs::Record& r) {
    std::lock_guard lock(mutex);
    records.push_back(r);
  });
  test_support::TempDir empty;
  // Declared after the folder, so PATH is restored before the folder is removed.
  NoProgramsOnPath path(empty.path().string());

  struct Case {
    std::string link;
    std::string secret;  // what the link carries and no log line may
    std::string named;   // what the line names instead
  };
  const std::vector<Case> cases = {
      {"https://www.microsoft.com/link?otc=MSCODE12", "MSCODE12", "https://www.microsoft.com"},
      {"https://t.me/brelvix_bot?start=TGSTART34", "TGSTART34", "https://t.me"},
      {"https://account.ely.by/oauth2/v1?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A4242%2F"
       "&response_type=code&state=ELYSTATE56",
       "ELYSTATE56", "https://account.ely.by"},
      {"http://127.0.0.1:4242/device#otc=FRAGMENT78", "FRAGMENT78", "http://127.0.0.1:4242"},
      {"/home/player/.brelvix/logs", "", "/home/player/.brelvix/logs"},  // a folder is named whole
  };
  shared::platform::XdgOpener opener;
  for (const auto& c : cases) opener.open(c.link);

  std::lock_guard lock(mutex);
  // One record per link is what lets records[i] be matched with cases[i] below; a wrong count
  // stops the test before the indexing.
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].link);
    EXPECT_EQ(records[i].level, shared::logs::Level::Warn);
    EXPECT_NE(records[i].message.find(cases[i].named), std::string::npos) << records[i].message;
    // Each secret is looked for in all records, not just in the one for its own link.
    for (const auto& r : records) {
      // Searching for an empty string succeeds at position 0, so the folder's row would fail the
      // npos check if it were not skipped.
      if (cases[i].secret.empty()) continue;
      EXPECT_EQ(r.message.find(cases[i].secret), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("client_id"), std::string::npos) << r.message;
    }
  }
}

}  // namespace
