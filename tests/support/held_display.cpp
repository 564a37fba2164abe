/*
 * Relays X connections from a listening socket under a free display number to the real display's
 * socket. The constructor picks the number, copies the cookie and starts one thread; that thread
 * accepts, parks and forwards, and the public methods steer it by changing flags or lists under
 * the mutex and then writing a byte to a wake pipe. Only the thread touches the list of connected
 * pairs, so forwarding itself needs no lock. The destructor has to stop and join the thread before
 * it closes the descriptors.
 */
#include "support/held_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tuple>

namespace test_support {

namespace {

// Returns a listening or a connected stream socket, or -1 on any failure, with the descriptor
// already closed. The caller owns the result.
int unix_socket_at(const std::filesystem::path& path, bool listen_there) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, because strcpy below copies that too.
  if (path.native().size() >= sizeof(address.sun_path)) return -1;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int r = listen_there ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                             : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (r != 0 || (listen_there && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string run_text(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

HeldDisplay::HeldDisplay() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return;
  // ":0.0" has its dot at index 2, so one character is taken and "0" remains. Without a dot, npos
  // - 1 is still a huge count, and substr stops at the end of the string.
  const std::string real = std::string(display).substr(1, std::string(display).find('.') - 1);
  upstream_path_ = "/tmp/.X11-unix/X" + real;
  for (int n = 150; n < 200 && listener_ < 0; ++n) {
    const std::filesystem::path path = "/tmp/.X11-unix/X" + std::to_string(n);
    std::error_code ec;
    // A number counts as taken if either its socket or its lock file exists. If another process
    // binds the path after this check, bind fails and the loop tries the next number.
    if (std::filesystem::exists(path, ec) || std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock", ec)) {
      continue;
    }
    listener_ = unix_socket_at(path, true);
    if (listener_ >= 0) {
      number_ = n;
      socket_path_ = path;
    }
  }
  if (listener_ < 0) return;
  // The real display's cookie, under this display's number.
  if (const char* authority = std::getenv("XAUTHORITY")) {
    authority_ = std::filesystem::temp_directory_path() / ("held_display_" + std::to_string(::getpid()) + ".auth");
    // The first line listed has three words, of which the first, the display name, is read only to
    // get past it.
    std::istringstream lines(run_text("xauth -f " + quoted(authority) + " list " + quoted(display) + " 2>/dev/null"));
    std::string host, protocol, cookie;
    if (lines >> host >> protocol >> cookie) {
      run_text("xauth -f " + quoted(authority_.string()) + " add :" + std::to_string(number_) + " " + protocol + " " +
               cookie + " 2>/dev/null");
    }
  }
  // Non-blocking, so that the thread can empty the pipe until read fails instead of getting stuck
  // there. The thread starts last, since it uses the descriptors set up above.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  thread_ = std::thread([this] { run(); });
}

HeldDisplay::~HeldDisplay() {
  // The flag is set before the byte is written: poll waits without a timeout, so the thread needs
  // the byte to wake up and look at the flag.
  stopping_ = true;
  if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : waiting_) ::close(fd);
  for (int fd : to_pass_) ::close(fd);
  for (auto [a, b] : pipes_) {
    ::close(a);
    ::close(b);
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  if (!socket_path_.empty()) std::filesystem::remove(socket_path_, ec);
  if (!authority_.empty()) std::filesystem::remove(authority_, ec);
}

std::map<std::string, std::string> HeldDisplay::environment() const {
  std::map<std::string, std::string> env{{"DISPLAY", ":" + std::to_string(number_)}};
  if (!authority_.empty()) env["XAUTHORITY"] = authority_.string();
  return env;
}

void HeldDisplay::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void HeldDisplay::release() {
  {
    // The flag changes before the byte is sent, so the woken thread is sure to see it. The lock is
    // dropped first, so the thread need not wait for it.
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  [[maybe_unused]] auto n = ::write(wake_[1], "r", 1);
}

void HeldDisplay::pass_waiting() {
  {
    std::lock_guard lock(mutex_);
    // Works once: the thread clears this after letting the waiting connections through, while
    // held_ stays as it was.
    passing_ = true;
  }
  [[maybe_unused]] auto n = ::write(wake_[1], "p", 1);
}

int HeldDisplay::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiting_.size());
}

// `refuse` runs with the mutex held, so it must not call methods of this object that lock it. A
// connection whose peer cannot be determined is let through. Accepted ones go to to_pass_ because
// only the thread may connect them.
std::vector<pid_t> HeldDisplay::pass_waiting_except(const std::function<bool(pid_t)>& refuse) {
  std::vector<pid_t> refused;
  {
    std::lock_guard lock(mutex_);
    for (int fd : waiting_) {
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && refuse(peer.pid)) {
        refused.push_back(peer.pid);
        ::close(fd);
      } else {
        to_pass_.push_back(fd);
      }
    }
    waiting_.clear();
  }
  [[maybe_unused]] auto n = ::write(wake_[1], "p", 1);
  return refused;
}

// Takes ownership of `client`: it ends up in a pair, or is closed if the real display cannot be
// reached.
void HeldDisplay::connect_upstream(int client) {
  const int upstream = unix_socket_at(upstream_path_, false);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  pipes_.emplace_back(client, upstream);
}

// One thread passes the bytes both ways; connections made while held wait
// in `waiting_` until the release.
void HeldDisplay::run() {
  char buffer[65536];
  while (!stopping_) {
    // Rebuilt on each pass: the listener is entry 0, the wake pipe entry 1, and pair i has entries
    // 2 + 2i and 3 + 2i.
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto [a, b] : pipes_) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      while (::read(wake_[0], buffer, sizeof buffer) > 0) {
      }
      std::lock_guard lock(mutex_);
      for (int fd : to_pass_) connect_upstream(fd);
      to_pass_.clear();
      if (!held_ || passing_) {
        for (int fd : waiting_) connect_upstream(fd);
        waiting_.clear();
        passing_ = false;
      }
    }
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        std::lock_guard lock(mutex_);
        if (held_) waiting_.push_back(client);
        else connect_upstream(client);
      }
    }
    std::vector<std::pair<int, int>> open;
    // Counts only the pairs that were polled: 8 entries give (8 - 2) / 2 = 3. Connections added
    // above have no poll results yet.
    const std::size_t polled = (fds.size() - 2) / 2;
    for (std::size_t i = 0; i < polled; ++i) {
      auto [a, b] = pipes_[i];
      bool closed = false;
      for (auto [from, to, revents] : {std::tuple{a, b, fds[2 + 2 * i].revents}, std::tuple{b, a, fds[3 + 2 * i].revents}}) {
        // A hang-up is read as well, since bytes may still be queued before the end; a read of 0
        // or less then closes both sides of the pair.
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
          break;
        }
        for (ssize_t done = 0; done < n;) {
          // send may take only part: of 5000 bytes it may accept 3000, and the next round sends
          // the other 2000. MSG_NOSIGNAL turns a vanished receiver into an error instead of a
          // SIGPIPE that would end the test program.
          const ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) {
            closed = true;
            break;
          }
          done += w;
        }
      }
      if (closed) {
        ::close(a);
        ::close(b);
      } else {
        open.emplace_back(a, b);
      }
    }
    // Pairs made in this pass (after the poll) are kept as they are.
    for (std::size_t i = polled; i < pipes_.size(); ++i) open.push_back(pipes_[i]);
    pipes_ = std::move(open);
  }
}

}  // namespace test_support
