// Runs a program with fsync and fdatasync on one file descriptor number
// failing with the given errno, so that tests reach the program's handling
// of a failed sync at each step:
//   fsync_fails <fd> <errno> <program> [args...]
// A seccomp filter does it; it stays in force across exec.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fsync_fails <fd> <errno> <program> [args...]\n");
    return 127;
  }
  const auto fd = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const auto error = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) & SECCOMP_RET_DATA;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 3),
      // The low half of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("fsync_fails: seccomp");
    return 127;
  }
  execvp(argv[3], argv + 3);
  std::perror("fsync_fails: exec");
  return 127;
}
