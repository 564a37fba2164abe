// An X display of the test's own that passes each connection on to the real
// one ($DISPLAY), except while it is held: a program that connects then gets
// no answer at all until the display is let go, as with a display server
// that hangs. Programs reach it through `environment()`.
//
//   test_support::HeldDisplay display;
//   launcher.emplace(home, args, display.environment());   // connects through it
//   display.hold();                 // the next program to connect hangs there
//   display.pass_waiting();         // (those waiting now go on)
//   display.release();              // and goes on
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/types.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class HeldDisplay {
 public:
  HeldDisplay();
  ~HeldDisplay();
  HeldDisplay(const HeldDisplay&) = delete;
  HeldDisplay& operator=(const HeldDisplay&) = delete;

  // False when it could not be set up (no $DISPLAY, no free number).
  bool ready() const { return listener_ >= 0; }
  // DISPLAY and XAUTHORITY (the real display's cookie, under this display's number).
  std::map<std::string, std::string> environment() const;
  void hold();
  void release();
  // Lets the connections that wait now go on, still holding later ones.
  void pass_waiting();
  // Connections that wait while held.
  int waiting() const;
  // Lets the connections that wait now go on, except those of a process
  // `refuse` picks (by its peer credentials): those are closed. The refused
  // processes.
  std::vector<pid_t> pass_waiting_except(const std::function<bool(pid_t)>& refuse);

 private:
  void run();
  void connect_upstream(int client);

  int number_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::filesystem::path upstream_path_;
  std::filesystem::path authority_;
  mutable std::mutex mutex_;
  bool held_ = false;
  bool passing_ = false;
  std::vector<int> waiting_;               // accepted while held
  std::vector<int> to_pass_;               // let through by pass_waiting_except
  std::vector<std::pair<int, int>> pipes_;  // client, upstream
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace test_support
