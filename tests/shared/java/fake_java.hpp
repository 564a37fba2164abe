// Fake `java` executables for the Java probe and search tests: small shell
// scripts that print a given text to standard error (and standard output),
// note each run in a log, and end with a given status, or never end.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "java/java.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

struct FakeJava {
  std::string stderr_bytes;
  std::string stdout_bytes;
  int exit_code = 0;
  bool never_ends = false;
  // Each run appends "<its path> <its arguments>\n" here.
  std::optional<std::filesystem::path> run_log;
};

// Writes the script at `exe` (parents created) with its texts beside it.
inline std::filesystem::path write_fake_java(const std::filesystem::path& exe, const FakeJava& fake) {
  auto err = exe.string() + ".stderr";
  auto out = exe.string() + ".stdout";
  write_file(err, fake.stderr_bytes);
  write_file(out, fake.stdout_bytes);
  std::string script = "#!/bin/sh\n";
  if (fake.run_log) script += "printf '%s %s\\n' \"$0\" \"$*\" >> '" + fake.run_log->string() + "'\n";
  script += "cat '" + err + "' >&2\n";
  script += "cat '" + out + "'\n";
  if (fake.never_ends) script += "exec sleep 600\n";
  script += "exit " + std::to_string(fake.exit_code) + "\n";
  write_file(exe, script);
  ::chmod(exe.c_str(), 0755);
  return exe;
}

// A script printing `version` between double quotes the way OpenJDK does.
inline FakeJava fake_of_version(const std::string& version, std::optional<std::filesystem::path> run_log = {}) {
  return FakeJava{.stderr_bytes = "openjdk version \"" + version + "\" 2024-01-16\nOpenJDK Runtime Environment\n",
                  .run_log = std::move(run_log)};
}

// Runs a coroutine to its end on a small runtime of its own.
class JavaTestRuntime {
 public:
  JavaTestRuntime() : runtime_(2, 2) {}
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  asio::any_io_executor blocking() { return runtime_.blocking_executor(); }
  // A context that searches nothing unless the test adds locations or a PATH.
  shared::java::Context context(std::string search_path = {}) {
    return shared::java::Context{.blocking = runtime_.blocking_executor(),
                                 .search_path = std::move(search_path),
                                 .search_locations = {}};
  }

 private:
  shared::runtime::Runtime runtime_;
};

}  // namespace test_support
