// The log records of one target that pass while the object lives, for tests
// that check what a module logs.
#pragma once

#include <mutex>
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

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<shared::logs::Record> records_;
  shared::logs::ListenerHandle handle_;
};

}  // namespace test_support
