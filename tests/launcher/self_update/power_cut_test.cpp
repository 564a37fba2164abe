// What a power cut right after an update leaves on disk: the install and the
// working folders on an ext4 loop image, the update made and the old bundle
// removed, then the image's backing file copied without a sync (what the
// disk holds at that moment) and the copy mounted. Mounting needs root; the
// test skips elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <clocale>
#include <random>

#include "platform/process.hpp"
#include "launcher/self_update/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace update_test;
using test_support::read_file;
using test_support::write_file;

bool run(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
  auto done = shared::platform::run_captured({.program = program, .args = std::move(args),
                                              .stdout_to = shared::platform::Stream::Pipe,
                                              .stderr_to = shared::platform::Stream::Pipe},
                                             120s);
  if (out && done) *out = done->stdout_text + done->stderr_text;
  return done && done->status.success();
}

// An image file mounted through a loop device until the object goes.
class Mounted {
 public:
  Mounted(const fs::path& image, fs::path mount_point) : mount_point_(std::move(mount_point)) {
    fs::create_directories(mount_point_);
    mounted_ = run("mount", {"-o", "loop", image.string(), mount_point_.string()}, &error_);
  }
  ~Mounted() {
    if (mounted_) (void)run("umount", {"-d", mount_point_.string()});
  }
  bool ready() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Everything written so far is on the image.
  void sync() const {
    const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::syncfs(fd);
    ::close(fd);
  }

 private:
  fs::path mount_point_;
  bool mounted_ = false;
  std::string error_;
};

// A new ext4 file system in `image`.
bool make_image(const fs::path& image, std::string* error) {
  return run("truncate", {"-s", "96M", image.string()}, error) && run("mkfs.ext4", {"-q", "-F", image.string()}, error);
}

// A program large enough that its bytes are not written with its name.
std::string program_bytes(char tag) {
  std::string bytes(2 << 20, '\0');
  std::mt19937 random(static_cast<unsigned>(tag));
  for (char& c : bytes) c = static_cast<char>(random());
  bytes[0] = tag;
  return bytes;
}

// The file system's journal commits what is pending, as it does every few
// seconds on its own (a file of its own, made durable, commits it); then the
// power goes: the disk holds what reached the image file, copied to `copy`.
void cut_power(const fs::path& mounted, const fs::path& image, const fs::path& copy) {
  const fs::path probe = mounted / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  ASSERT_TRUE(run("cp", {"--sparse=always", image.string(), copy.string()}));
}

// The update on the image, from an install whose old build was itself
// installed by an update (its copy's mark is there, as a real start leaves
// it), the power cut at one of two moments:
// - right after the update, once the new copy has started and the old bundle
//   is gone: the disk holds a whole program;
// - inside the relaunch, before the new copy has marked its start: the next
//   start (the program the disk holds at the install path) puts the old
//   build back, since nothing on the disk says the new one started.
TEST(UpdatePowerCut, ACopyOfTheDiskHoldsAWholeProgramAndTheRecordsOfTheUpdate) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root: the power-cut copy is not tried";
  const std::string old_id(40, 'a');
  const std::string new_id(40, 'b');
  for (const bool inside_the_relaunch : {false, true}) {
    SCOPED_TRACE(inside_the_relaunch ? "inside the relaunch" : "right after the update");
    test_support::TempDir root;
    std::string error;
    if (!make_image(root / "disk.img", &error)) GTEST_SKIP() << "no ext4 image can be made here: the power-cut copy is not tried\n" << error;
    Mounted disk(root / "disk.img", root / "disk");
    if (!disk.ready()) GTEST_SKIP() << "no loop device here: the power-cut copy is not tried\n" << disk.error();

    const fs::path bundle = root / "disk/install/Brelvix Launcher.app";
    const fs::path executable = bundle / "Contents/MacOS" / kExecutable;
    const fs::path temp = root / "disk/cache";
    fs::create_directories(executable.parent_path());
    fs::create_directories(temp);
    const std::string old_program = program_bytes('o');
    write_file(executable, old_program);
    fs::permissions(executable, fs::perms(0755));
    ASSERT_TRUE(update::finish_start(temp, old_id).has_value());
    disk.sync();

    const std::string new_program = program_bytes('n');
    auto entries = bundle_entries(new_program);
    entries.push_back(file("update.app/Contents/Resources/large.bin", program_bytes('r')));
    const Bytes archive = make_tar_gz(entries);
    const fs::path downloaded = root / "brelvix_launcher_linux.tar.gz";
    write_file(downloaded, text_of(archive));

    const fs::path copy = root / "after_cut.img";
    auto options = update::default_replace_options([temp] { return shared::Result<fs::path>(temp); }, {}, "");
    options.current_executable = [executable] { return shared::Result<fs::path>(executable); };
    options.relaunch = [&](const fs::path&, const std::vector<std::string>&,
                           const std::vector<int>&) -> shared::Result<void> {
      if (inside_the_relaunch) {
        cut_power(root / "disk", root / "disk.img", copy);
        return {};
      }
      // The new copy starts and reaches its window at once: the old bundle goes.
      return update::finish_start(temp, new_id);
    };
    options.exit_program = [] {};
    ASSERT_TRUE(update::replace_launcher(update::UpdatePackage{downloaded, std::nullopt, new_id}, options));
    if (!inside_the_relaunch) {
      ASSERT_FALSE(fs::exists(temp / "launcher_backup")) << "the old bundle was not removed";
      cut_power(root / "disk", root / "disk.img", copy);
    }
    ASSERT_TRUE(fs::exists(copy));

    Mounted after(copy, root / "after");  // mounting replays the journal
    ASSERT_TRUE(after.ready()) << after.error();
    const fs::path seen_bundle = root / "after/install/Brelvix Launcher.app";
    const fs::path seen = seen_bundle / "Contents/MacOS" / kExecutable;
    const fs::path seen_temp = root / "after/cache";
    const fs::path seen_backup = seen_temp / "launcher_backup" / "Contents/MacOS" / kExecutable;
    const std::string installed = fs::exists(seen) ? read_file(seen) : std::string();
    const std::string kept = fs::exists(seen_backup) ? read_file(seen_backup) : std::string();
    EXPECT_TRUE(installed == new_program || installed == old_program || kept == old_program)
        << "no whole program on the disk after the cut: the installed one holds " << installed.size() << " bytes, "
        << "the kept one " << kept.size();
    if (!inside_the_relaunch) continue;

    // The next start, by the program at the install path.
    auto next = update::default_replace_options([seen_temp] { return shared::Result<fs::path>(seen_temp); }, {}, "");
    next.current_executable = [seen] { return shared::Result<fs::path>(seen); };
    next.running_version = installed == new_program ? new_id : old_id;
    std::vector<std::string> started;
    next.relaunch = [&](const fs::path& exe, const std::vector<std::string>&,
                        const std::vector<int>&) -> shared::Result<void> {
      started.push_back(read_file(exe) == old_program ? "old" : "other");
      return {};
    };
    next.exit_program = [] {};
    auto restored = update::restore_unfinished_update(next);
    ASSERT_TRUE(restored.has_value()) << restored.error().detailed();
    EXPECT_TRUE(fs::exists(seen) && read_file(seen) == old_program)
        << "the old build is not back at the install path after the cut inside the relaunch";
    if (installed == new_program) {
      EXPECT_EQ(started, std::vector<std::string>{"old"});
    }
  }
}

}  // namespace
