// Work run on a thread of its own on which some system calls fail as a
// restricted system makes them fail: changing or unsharing the working
// directory (chdir, fchdir, unshare: EPERM, as container and sandbox profiles
// commonly make them), or using IPv6 (as on a system with IPv6 off), or
// opening files their modes forbid (root as a player). A
// filter binds the thread that installs it and the threads it starts
// afterwards; the rest of the test process is not touched.
//
//   auto unpacked = test_support::run_without_chdir([&] { return unpack(archive, dir); });
//   std::thread([] { test_support::refuse_ipv6_on_this_thread(Ipv6Refusal::NoLoopbackAddress); ... });
#pragma once

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace test_support {

#if defined(__x86_64__)
inline constexpr unsigned FILTER_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned FILTER_ARCH = AUDIT_ARCH_AARCH64;
#endif

inline bool install_filter_on_this_thread(struct sock_filter* filter, std::size_t length) {
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(length);
  program.filter = filter;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

inline bool refuse_directory_changes_on_this_thread() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chdir, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchdir, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  return install_filter_on_this_thread(filter, sizeof filter / sizeof filter[0]);
}

// How IPv6 is unusable on a filtered thread.
enum class Ipv6Refusal {
  NoLoopbackAddress,  // binding an IPv6 address fails with EADDRNOTAVAIL (IPv6 off on the loopback)
  NoAddressFamily,    // an IPv6 socket cannot be made: EAFNOSUPPORT (a kernel without IPv6)
  AddressInUse,       // binding an IPv6 address fails with EADDRINUSE (another program holds it)
};

// IPv6 sockets are told by their address length on bind (an IPv4 address is
// shorter) and by their family on socket.
inline bool refuse_ipv6_on_this_thread(Ipv6Refusal refusal) {
  const bool at_socket = refusal == Ipv6Refusal::NoAddressFamily;
  const unsigned call = at_socket ? __NR_socket : __NR_bind;
  const unsigned argument = at_socket ? offsetof(struct seccomp_data, args[0]) : offsetof(struct seccomp_data, args[2]);
  const unsigned value = at_socket ? AF_INET6 : sizeof(sockaddr_in6);
  const unsigned error = refusal == Ipv6Refusal::NoLoopbackAddress ? EADDRNOTAVAIL
                         : refusal == Ipv6Refusal::NoAddressFamily ? EAFNOSUPPORT
                                                                   : EADDRINUSE;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),  // the argument's low half (little-endian)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
  };
  return install_filter_on_this_thread(filter, sizeof filter / sizeof filter[0]);
}

// The calling thread loses the capabilities that let root open and search
// any file whatever its mode (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that
// file modes bind it as they bind a player; other threads keep theirs. Does
// nothing for a user without them.
inline bool obey_file_modes_on_this_thread() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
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
