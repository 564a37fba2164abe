// Work run on a thread of its own on which the system calls that change or
// unshare the working directory (chdir, fchdir, unshare) fail with EPERM, as
// container and sandbox profiles commonly make them. The filter binds that
// thread and the threads it starts; the rest of the test process is not
// touched.
//
//   auto unpacked = test_support::run_without_chdir([&] { return unpack(archive, dir); });
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace test_support {

inline bool refuse_directory_changes_on_this_thread() {
#if defined(__x86_64__)
  constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#endif
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chdir, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchdir, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
  program.filter = filter;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

template <class F>
std::invoke_result_t<F> run_without_chdir(F work) {
  std::optional<std::invoke_result_t<F>> result;
  bool filtered = false;
  std::thread worker([&] {
    filtered = refuse_directory_changes_on_this_thread();
    if (filtered) result.emplace(work());
  });
  worker.join();
  EXPECT_TRUE(filtered) << "the system-call filter could not be installed";
  if (!result) result.emplace(work());
  return std::move(*result);
}

}  // namespace test_support
