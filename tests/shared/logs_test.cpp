/*
 * Checks how a filter specification decides which log records pass, and that a listener receives
 * just the passing ones. The first two tests parse specifications and query the resulting `Filter`
 * directly, without logging anything. The last one installs a filter through `set_filter` and logs
 * through a `Target`, so it covers the path from the call to the listener.
 */
#include "logs.hpp"

#include <gtest/gtest.h>

namespace {

using shared::logs::Filter;
using shared::logs::Level;

// A bare level sets the default, which is info when none is given. A target directive also covers
// its `::` children but not names that merely share a prefix: `launcher::app` does not cover
// `launcher::application`. Unreadable directives are skipped, and level names ignore case.
TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* spec;
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"", "launcher::app", Level::Info, true},
      {"", "launcher::app", Level::Debug, false},
      {"", "hyper::client", Level::Info, true},
      {"debug", "anything::at_all", Level::Debug, true},
      {"debug", "anything", Level::Trace, false},
      {"warn", "launcher::utils", Level::Info, false},
      {"warn", "launcher::utils", Level::Warn, true},
      {"launcher::app=debug", "launcher::app", Level::Debug, true},
      {"launcher::app=debug", "launcher::app::launch_state", Level::Debug, true},
      {"launcher::app=debug", "launcher::application", Level::Debug, false},
      {"launcher::app=debug", "launcher::utils", Level::Debug, false},
      {"launcher::app=debug", "launcher::utils", Level::Info, true},
      {"warn,launcher::app=trace", "launcher::app::x", Level::Trace, true},
      {"warn,launcher::app=trace", "shared::files", Level::Info, false},
      {"launcher=error,launcher::app=debug", "launcher::app::x", Level::Debug, true},
      {"launcher=error,launcher::app=debug", "launcher::config", Level::Warn, false},
      {"launcher::app=off", "launcher::app", Level::Error, false},
      {"nonsense=loud, info", "x", Level::Info, true},
      {"WARN", "x", Level::Warn, true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled) << "spec '" << c.spec << "' target " << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheHighestAnyDirectiveAllows) {
  EXPECT_EQ(Filter::parse("").max_level(), Level::Info);
  // Trace is allowed for one target only, yet it is the maximum. The value is an upper bound
  // across targets, and `enabled` still has to decide for each record.
  EXPECT_EQ(Filter::parse("warn,launcher::app=trace").max_level(), Level::Trace);
}

TEST(Logs, ListenersSeeRecordsThatPassTheFilter) {
  std::vector<shared::logs::Record> seen;
  // The listener writes to `seen` by reference, so `seen` is declared first and outlives the
  // handle.
  auto handle = shared::logs::add_listener([&](const shared::logs::Record& r) { seen.push_back(r); });
  shared::logs::set_filter(Filter::parse("info"));
  constexpr shared::logs::Target log{"launcher::test"};
  log.info("one {}", 1);
  log.debug("hidden");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "one 1");
  EXPECT_EQ(seen[0].target, "launcher::test");
  EXPECT_EQ(shared::logs::level_name(seen[0].level), "INFO");
}

}  // namespace
