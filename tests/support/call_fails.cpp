// Runs a program with one system call failing with the given errno, so that
// tests reach the program's handling of that failure:
//   call_fails <call> <fd|any> <errno> <program> [args...]
// call is fsync (fsync and fdatasync) or flock; fd limits the failure to one
// file descriptor number, "any" fails the call on every descriptor.
// A seccomp filter does it; it stays in force across exec.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: call_fails fsync|flock <fd>|any <errno> <program> [args...]\n");
    return 127;
  }
  const std::string_view call = argv[1];
  unsigned first, second;
  if (call == "fsync") {
    first = __NR_fsync;
    second = __NR_fdatasync;
  } else if (call == "flock") {
    first = second = __NR_flock;
  } else {
    std::fprintf(stderr, "call_fails: unknown call %s\n", argv[1]);
    return 127;
  }
  const bool anyFd = std::string_view(argv[2]) == "any";
  const auto fd = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const auto error = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) & SECCOMP_RET_DATA;
  const __u8 toAllow = anyFd ? 1 : 3;  // from the second test on to the final allow
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, second, 0, toAllow),
  };
  if (!anyFd) {
    // The low half of the first argument (little-endian).
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd, 0, 1));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("call_fails: seccomp");
    return 127;
  }
  execvp(argv[4], argv + 4);
  std::perror("call_fails: exec");
  return 127;
}
