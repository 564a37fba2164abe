// Unbounded channels from the update window's tasks to the window: sending
// never waits, and the window takes a message without waiting, once a frame.
//
//   auto [sender, receiver] = unbounded_channel<UpdateStatus>();
//   sender.send(UpdateStatus::UpToDate);            // any thread
//   if (auto status = receiver.try_receive()) ...   // GUI thread, none when empty
//
// Messages arrive in the order sent. A queue behind a mutex, tied to no
// executor, so either end may outlive the runtime of the task that holds
// the sender; instantiated for the window's two message types.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "self_update/update.hpp"

namespace launcher::update_app {

namespace detail {
template <class T>
struct ChannelCore;
}

template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
 public:
  // Queues the message; never waits.
  void send(T message) const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  // The oldest message not taken yet; none when there is none.
  std::optional<T> try_receive();

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

using UpdateStatus = ::launcher::self_update::UpdateStatus;
using DownloadStatus = ::launcher::self_update::DownloadStatus;

extern template class Sender<UpdateStatus>;
extern template class Receiver<UpdateStatus>;
extern template std::pair<Sender<UpdateStatus>, Receiver<UpdateStatus>> unbounded_channel();
extern template class Sender<DownloadStatus>;
extern template class Receiver<DownloadStatus>;
extern template std::pair<Sender<DownloadStatus>, Receiver<DownloadStatus>> unbounded_channel();

}  // namespace launcher::update_app
