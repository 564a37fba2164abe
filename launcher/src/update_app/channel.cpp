#include "update_app/channel.hpp"

#include <deque>
#include <mutex>

namespace launcher::update_app {

namespace detail {

// A queue behind a mutex: it holds no executor, so a sender may go after
// the runtime its task ran on.
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::deque<T> messages;
};

}  // namespace detail

template <class T>
void Sender<T>::send(T message) const {
  std::lock_guard lock(core_->mutex);
  core_->messages.push_back(std::move(message));
}

template <class T>
std::optional<T> Receiver<T>::try_receive() {
  std::lock_guard lock(core_->mutex);
  if (core_->messages.empty()) return std::nullopt;
  std::optional<T> message(std::move(core_->messages.front()));
  core_->messages.pop_front();
  return message;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

template class Sender<UpdateStatus>;
template class Receiver<UpdateStatus>;
template std::pair<Sender<UpdateStatus>, Receiver<UpdateStatus>> unbounded_channel();
template class Sender<DownloadStatus>;
template class Receiver<DownloadStatus>;
template std::pair<Sender<DownloadStatus>, Receiver<DownloadStatus>> unbounded_channel();

}  // namespace launcher::update_app
