/*
 * Checks the progress-bar interface with two implementations: one turns each call it overrides
 * into a line of text, so a test can compare the whole sequence, and the other merely has to take
 * the calls. Both are driven through the shared pointer type, so the calls go through the
 * interface.
 */
#include "progress.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using shared::progress::NoProgressBar;
using shared::progress::ProgressBar;
using shared::progress::ProgressUnit;
using shared::progress::SharedProgressBar;

// Records every call; keeps the interface's own `reset`.
class RecordingBar final : public ProgressBar<std::string> {
 public:
  void set_message(std::string message) const override { record("message " + message); }
  void set_length(std::uint64_t n) const override { record("length " + std::to_string(n)); }
  void inc(std::uint64_t n) const override { record("inc " + std::to_string(n)); }
  void finish() const override { record("finish"); }
  void set_unit(ProgressUnit unit) const override { record("unit " + unit.name + " " + std::to_string(unit.divisor)); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable because the interface methods are const, yet each recorded call has to lock and
  // append.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

TEST(ProgressBar, DefaultResetSetsTheLengthToZero) {
  auto bar = std::make_shared<RecordingBar>();
  // The concrete pointer stays in use beside this one, since calls() belongs to the recorder and
  // not to the interface.
  SharedProgressBar<std::string> shared = bar;
  shared->set_message("Checking");
  shared->set_unit({"MB", 1048576});
  shared->set_length(5);
  shared->inc(2);
  // The inherited reset lands in set_length, hence "length 0" between "inc 2" and "finish".
  shared->reset();
  shared->finish();
  EXPECT_EQ(bar->calls(), (std::vector<std::string>{"message Checking", "unit MB 1048576", "length 5", "inc 2", "length 0", "finish"}));
}

TEST(ProgressBar, NoProgressBarAcceptsEveryCall) {
  SharedProgressBar<int> bar = std::make_shared<NoProgressBar<int>>();
  bar->set_message(3);
  bar->set_unit({"MB", 1048576});
  bar->set_length(10);
  bar->inc(4);
  bar->reset();
  bar->finish();
  SUCCEED();
}

}  // namespace
