// How long-running work reports its progress without knowing who shows it.
//
// Work receives a `std::shared_ptr<const ProgressBar<M>>` and calls its
// operations from whichever thread it runs on; the same object is handed
// down from a sync to the hashing and the downloader. `M` is the message
// type: the main window's bar takes `LangMessage` values, instance
// generation plain text. Callers that show nothing pass a `NoProgressBar`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace shared::progress {

// The unit in which a bar shows its position and length: both are divided by
// `divisor` for display and followed by `name` ("MB", 1048576).
struct ProgressUnit {
  std::string name;
  std::uint64_t divisor = 1;

  bool operator==(const ProgressUnit&) const = default;
};

// Every operation may be called from any thread, and from several at once.
template <class M>
class ProgressBar {
 public:
  using Message = M;

  virtual ~ProgressBar() = default;

  // Replaces the current message.
  virtual void set_message(M message) const = 0;
  // Sets the total number of steps.
  virtual void set_length(std::uint64_t length) const = 0;
  // Advances the position by `count` steps.
  virtual void inc(std::uint64_t count) const = 0;
  // Marks the work as finished.
  virtual void finish() const = 0;
  // Starts over: by default the same as `set_length(0)`.
  virtual void reset() const { set_length(0); }
  // Sets the unit in which position and length are shown.
  virtual void set_unit(ProgressUnit unit) const = 0;
};

template <class M>
using SharedProgressBar = std::shared_ptr<const ProgressBar<M>>;

// A bar that shows nothing: every operation returns at once.
template <class M>
class NoProgressBar final : public ProgressBar<M> {
 public:
  void set_message(M) const override {}
  void set_length(std::uint64_t) const override {}
  void inc(std::uint64_t) const override {}
  void finish() const override {}
  void set_unit(ProgressUnit) const override {}
};

// Plain-text messages (instance generation) are compiled once, in the library.
extern template class ProgressBar<std::string>;
extern template class NoProgressBar<std::string>;

}  // namespace shared::progress
