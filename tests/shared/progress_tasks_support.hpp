// What the task-runner, file-check and downloader tests share: a progress bar
// that records its calls.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "progress.hpp"

namespace progress_test {

// A bar whose message type is not text (the work under test never sets a
// message). `on_set_length`, when set, runs inside `set_length`.
class StepRecorder final : public shared::progress::ProgressBar<int> {
 public:
  void set_message(int) const override { record("message"); }
  void set_length(std::uint64_t n) const override {
    record(fmt::format("length {}", n));
    if (on_set_length) on_set_length();
  }
  void inc(std::uint64_t n) const override { record(fmt::format("inc {}", n)); }
  void finish() const override { record("finish"); }
  void set_unit(shared::progress::ProgressUnit) const override { record("unit"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }

  std::function<void()> on_set_length;

 private:
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// "length n", then `incs` times "inc 1", then (when `finished`) "finish".
inline std::vector<std::string> steps(std::uint64_t length, std::size_t incs, bool finished) {
  std::vector<std::string> out{fmt::format("length {}", length)};
  for (std::size_t i = 0; i < incs; ++i) out.push_back("inc 1");
  if (finished) out.push_back("finish");
  return out;
}

}  // namespace progress_test
