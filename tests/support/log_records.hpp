// The log records of one target that pass while the object lives, for tests
// that check what a module logs.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logs.hpp"

namespace test_support {

class LogRecords {
 public:
  explicit LogRecords(std::string target)
      : target_(std::move(target)), handle_(shared::logs::add_listener([this](const shared::logs::Record& r) {
          if (r.target != target_) return;
          std::lock_guard lock(mutex_);
          records_.push_back(r);
        })) {}
  std::vector<shared::logs::Record> all() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages, of one level when given.
  std::vector<std::string> messages(std::optional<shared::logs::Level> level = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& r : all())
      if (!level || r.level == *level) out.push_back(r.message);
    return out;
  }
  // "LEVEL message" of each record.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : all()) out.push_back(std::string(shared::logs::level_name(r.level)) + " " + r.message);
    return out;
  }

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<shared::logs::Record> records_;
  shared::logs::ListenerHandle handle_;
};

}  // namespace test_support
