// Stand-ins for the desktop: a file dialog the user always cancels, and
// openers that open nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace test_support {

class NoDialog final : public shared::platform::FileDialog {
 public:
  std::optional<std::filesystem::path> pick_file(const std::string&) override { return std::nullopt; }
};

class NoOpener final : public shared::platform::Opener {
 public:
  void open(const std::string&) override {}
};

// Keeps what it is asked to open; the sign-in flows open from runtime threads.
class RecordingOpener final : public shared::platform::Opener {
 public:
  void open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace test_support
