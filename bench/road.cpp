// The road of one launch with the real binary against the demo instance
// server: time from the launcher's start (with --launch and an offline
// account) until the game's process exists and until the game has written
// its first line, for a first run (fresh HOME: the whole instance is synced)
// and a warm run (same HOME: nothing to download), medians of 5 runs each,
// and the launcher's resident memory while the game runs.
//
// References measured in the same run: the demo game started directly with
// java and the same class path (time to its first line), and a window of the
// same toolkit that draws nothing (bench_empty_window, resident memory).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "timing.hpp"
#include "support/demo_server.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"
#include "logging.hpp"

#ifdef BRELVIX_DEMO_SERVER_EXE

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr auto kLimit = 120s;
const std::string kFirstLine = "Brelvix demo game: ";

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string read_or_empty(const fs::path& p) { return fs::exists(p) ? test_support::read_file(p) : ""; }

long rss_kib(pid_t pid) {
  std::istringstream in(test_support::read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

// Thrown on failure, so that the demo server and the launcher are stopped on
// the way out.
[[noreturn]] void die(const std::string& why) { throw std::runtime_error(why); }

struct Launch {
  double to_process_ms = 0;     // the game's process exists
  double to_first_line_ms = 0;  // the game has written its first line
  long rss_kib = 0;             // the launcher while the game runs
};

// One start of the launcher in `home`; it ends by itself after the game's
// clean exit (hide_launcher_after_launch is set).
Launch launch_once(const fs::path& home) {
  const fs::path data = test_support::data_dir_for_home(home);
  fs::remove(test_support::game_log_path(data));
  Launch r;
  const auto start = Clock::now();
  test_support::LauncherProcess launcher(home, {"--launch"});
  const auto deadline = start + kLimit;
  while (!test_support::runs_demo_game(launcher.pid())) {
    if (!launcher.running() || Clock::now() > deadline) die("the launcher started no game:\n" + read_or_empty(data / "logs/launcher.log"));
    std::this_thread::sleep_for(200us);
  }
  r.to_process_ms = ms_since(start);
  while (read_or_empty(test_support::game_log_path(data)).find(kFirstLine) == std::string::npos) {
    if (Clock::now() > deadline) die("the game wrote nothing");
    std::this_thread::sleep_for(500us);
  }
  r.to_first_line_ms = ms_since(start);
  // Measured while the game still runs (it runs one second).
  std::this_thread::sleep_for(300ms);
  r.rss_kib = rss_kib(launcher.pid());
  auto run = launcher.wait(kLimit);
  if (run.status != 0) die("the launcher ended with status " + std::to_string(run.status) + ":\n" + run.stderr_text);
  return r;
}

// The demo game started directly: time until its first line.
double direct_game_ms(const std::string& class_path, const fs::path& dir) {
  const fs::path out = dir / "direct.log";
  const auto start = Clock::now();
  auto child = shared::platform::spawn({.program = "java",
                                        .args = {"-Dbrelvix.demo.seconds=0", "-cp", class_path, "DemoGame",
                                                 "--username", "Steve"},
                                        .working_dir = dir,
                                        .stdout_to = shared::platform::Stream::File,
                                        .stderr_to = shared::platform::Stream::File,
                                        .output_file = out});
  if (!child) die(child.error().detailed());
  while (read_or_empty(out).find(kFirstLine) == std::string::npos) {
    if (Clock::now() > start + kLimit) die("the directly started game wrote nothing");
    std::this_thread::sleep_for(500us);
  }
  const double ms = ms_since(start);
  (void)child->wait();
  return ms;
}

// Resident memory of the empty window one second after its start.
long empty_window_rss_kib(const fs::path& home) {
  auto child = shared::platform::spawn({.program = std::string(BRELVIX_BINARY_DIR) + "/bench/bench_empty_window",
                                        .stdout_to = shared::platform::Stream::Null,
                                        .stderr_to = shared::platform::Stream::Null,
                                        .env = {{"HOME", home.string()}}});
  if (!child) die(child.error().detailed());
  std::this_thread::sleep_for(1s);
  long kib = rss_kib(child->pid());
  (void)child->kill();
  (void)child->wait();
  return kib;
}

void print_times(const char* what, const std::vector<Launch>& runs, double reference_ms) {
  std::vector<double> process, line;
  for (const auto& r : runs) {
    process.push_back(r.to_process_ms);
    line.push_back(r.to_first_line_ms);
  }
  const double line_ms = bench::median(line);
  std::printf("%s: start to game process %.0f ms, to the game's first line %.0f ms "
              "(game started directly: %.0f ms), ratio %.2f\n",
              what, bench::median(process), line_ms, reference_ms, line_ms / reference_ms);
}

void run() {
  if (std::getenv("DISPLAY") == nullptr) die("needs a display (run bench/road.sh)");
  test_support::TempDir work;
  test_support::DemoServer server(work / "demo.log", {"--game-seconds", "1"});
  if (!server.ready()) die(server.error());

  std::vector<Launch> first, warm;
  std::vector<std::unique_ptr<test_support::TempDir>> homes;
  for (int i = 0; i < kRuns; ++i) {
    homes.push_back(std::make_unique<test_support::TempDir>());
    test_support::write_demo_offline_setup(test_support::data_dir_for_home(homes.back()->path()), true);
    first.push_back(launch_once(homes.back()->path()));
  }
  const fs::path home = homes.front()->path();
  for (int i = 0; i < kRuns; ++i) warm.push_back(launch_once(home));

  // The class path the launcher gave the game, as the game reported it.
  const std::string game_log = read_or_empty(test_support::game_log_path(test_support::data_dir_for_home(home)));
  const std::string key = "Class path: ";
  auto at = game_log.find(key);
  if (at == std::string::npos) die("no class path in the game's output");
  const std::string class_path = game_log.substr(at + key.size(), game_log.find('\n', at) - at - key.size());

  std::vector<double> direct;
  for (int i = 0; i < kRuns; ++i) direct.push_back(direct_game_ms(class_path, work.path()));
  const double direct_ms = bench::median(direct);
  std::vector<double> empty_rss;
  for (int i = 0; i < kRuns; ++i) empty_rss.push_back(static_cast<double>(empty_window_rss_kib(work.path())));

  print_times("first run (whole instance synced)", first, direct_ms);
  print_times("warm run (nothing to download)", warm, direct_ms);
  std::vector<double> rss;
  for (const auto& r : warm) rss.push_back(static_cast<double>(r.rss_kib));
  for (const auto& r : first) rss.push_back(static_cast<double>(r.rss_kib));
  const double ours = bench::median(rss), ref = bench::median(empty_rss);
  std::printf("launcher resident memory while the game runs: %.0f MiB (empty window: %.0f MiB), ratio %.2f\n",
              ours / 1024, ref / 1024, ours / ref);
}

}  // namespace

int main() {
  bench::setup_logging();
  try {
    run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench road: %s\n", e.what());
    return 1;
  }
}

#else

int main() {
  std::printf("no demo instance server in this build (javac/jar missing): skipped\n");
  return 0;
}

#endif
