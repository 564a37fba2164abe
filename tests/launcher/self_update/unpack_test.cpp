// Unpacking the update archive into the update folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>

#include "support/restricted_thread.hpp"
#include "support/sparse_tar.hpp"
#include "launcher/self_update/fixture.hpp"

namespace {

using namespace update_test;
using test_support::read_file;

class UpdateUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    fs::create_directories(target);
  }
  fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  test_support::TempDir dir;
  fs::path target = dir / "update";
};

// Container and sandbox profiles commonly refuse changing the working directory.
TEST_F(UpdateUnpack, NeedsNoChangeOfWorkingDirectory) {
  const Bytes archive = make_tar_gz(bundle_entries());
  auto unpacked = test_support::run_without_chdir([&] { return update::unpack_archive(archive, target); });
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detailed();
  EXPECT_EQ(read_file(target / "update.app/Contents/Resources/new.txt"), "new resource");
  EXPECT_EQ(mode_of(target / "update.app/Contents/MacOS" / std::string(kExecutable)), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(target / "update.app/Contents/Resources/current"), "new.txt");
}

TEST_F(UpdateUnpack, SparseFilesAreRefused) {
  const std::string tar = test_support::sparse_tar("update.app/holes", std::int64_t{1} << 30, true);
  auto unpacked = update::unpack_archive(Bytes(tar.begin(), tar.end()), target);
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_NE(unpacked.error().detailed().find("sparse"), std::string::npos) << unpacked.error().detailed();
  EXPECT_FALSE(fs::exists(target / "update.app/holes"));
}

// An entry naming the update folder itself is skipped; folders the archive
// creates keep the owner's read, write and search bits whatever it records.
TEST_F(UpdateUnpack, TheTargetFolderKeepsItsModeAndFoldersStayUsable) {
  fs::permissions(target, fs::perms(0750));
  auto entries = bundle_entries();
  entries.insert(entries.begin(), Entry{Entry::Type::Directory, "./", {}, 0});
  entries.push_back(Entry{Entry::Type::Directory, "update.app/Contents/Locked", {}, 0});
  entries.push_back(Entry{Entry::Type::Directory, ".", {}, 0});
  auto unpacked = update::unpack_archive(make_tar_gz(entries), target);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detailed();
  EXPECT_EQ(mode_of(target), fs::perms(0750));
  EXPECT_EQ(mode_of(target / "update.app/Contents/Locked"), fs::perms(0700));
  EXPECT_EQ(read_file(target / "update.app/Contents/Resources/new.txt"), "new resource");
  // A second update can use the folder again.
  fs::remove_all(target / "update.app");
  auto again = update::unpack_archive(make_tar_gz(bundle_entries()), target);
  ASSERT_TRUE(again.has_value()) << again.error().detailed();
}

}  // namespace
