// The message-free side of a progress bar, for work that counts steps but
// never sets a message (hashing, downloads, the task runner).
//
// A `ProgressSteps` is made from any `SharedProgressBar<M>`, whatever its
// message type, and keeps a reference to that bar:
//   files::hash_files(blocking, paths, bar);   // bar: SharedProgressBar<LangMessage>
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "progress.hpp"

namespace shared::progress {

class ProgressSteps {
 public:
  // Any shared bar: a `SharedProgressBar<M>` or a pointer to an implementation.
  template <class B>
    requires std::derived_from<std::remove_cv_t<B>, ProgressBar<typename B::Message>>
  ProgressSteps(std::shared_ptr<B> bar)  // NOLINT: converts on purpose
      : bar_(std::make_shared<const Adapter<typename B::Message>>(std::move(bar))) {}

  void set_length(std::uint64_t length) const { bar_->set_length(length); }
  void inc(std::uint64_t count) const { bar_->inc(count); }
  void finish() const { bar_->finish(); }
  void reset() const { bar_->reset(); }

 private:
  struct Steps {
    virtual ~Steps() = default;
    virtual void set_length(std::uint64_t length) const = 0;
    virtual void inc(std::uint64_t count) const = 0;
    virtual void finish() const = 0;
    virtual void reset() const = 0;
  };

  template <class M>
  struct Adapter final : Steps {
    explicit Adapter(SharedProgressBar<M> b) : bar(std::move(b)) {}
    void set_length(std::uint64_t length) const override { bar->set_length(length); }
    void inc(std::uint64_t count) const override { bar->inc(count); }
    void finish() const override { bar->finish(); }
    void reset() const override { bar->reset(); }
    SharedProgressBar<M> bar;
  };

  std::shared_ptr<const Steps> bar_;
};

}  // namespace shared::progress
