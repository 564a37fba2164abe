#include "update_app/channel.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <limits>
#include <system_error>

namespace launcher::update_app {

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(asio::any_io_executor executor)
      : channel(std::move(executor), std::numeric_limits<std::size_t>::max()) {}
  asio::experimental::concurrent_channel<void(std::error_code, T)> channel;
};

}  // namespace detail

template <class T>
void Sender<T>::send(T message) const {
  // The buffer has no practical limit, so this always succeeds at once.
  core_->channel.try_send(std::error_code{}, std::move(message));
}

template <class T>
std::optional<T> Receiver<T>::try_receive() {
  std::optional<T> message;
  core_->channel.try_receive([&message](std::error_code ec, T value) {
    if (!ec) message.emplace(std::move(value));
  });
  return message;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel(asio::any_io_executor executor) {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::move(executor));
  return {Sender<T>(core), Receiver<T>(core)};
}

template class Sender<UpdateStatus>;
template class Receiver<UpdateStatus>;
template std::pair<Sender<UpdateStatus>, Receiver<UpdateStatus>> unbounded_channel(asio::any_io_executor);
template class Sender<DownloadStatus>;
template class Receiver<DownloadStatus>;
template std::pair<Sender<DownloadStatus>, Receiver<DownloadStatus>> unbounded_channel(asio::any_io_executor);

}  // namespace launcher::update_app
