// Preloaded into the 32-bit Wine processes that qemu-i386 runs. qemu 7.2
// ignores MAP_FIXED_NOREPLACE and maps elsewhere when the range is taken, so
// Wine's reservation of its address space retries ~130,000 times and a run
// takes about a minute. Here the flag means what the kernel means by it: the
// mapping fails with EEXIST when the range overlaps one listed in
// /proc/self/maps (which qemu shows as the guest's own), and is made with
// MAP_FIXED otherwise.
//
// Built as the i386 copy of the library; the x86_64 copy is empty, so that an
// LD_PRELOAD naming "$LIB" suits the 64-bit Wine processes too.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static uintptr_t ParseHex(const char** p) {
  uintptr_t v = 0;
  for (;; ++*p) {
    const char c = **p;
    if (c >= '0' && c <= '9')
      v = v * 16 + (uintptr_t)(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + (uintptr_t)(c - 'a' + 10);
    else
      return v;
  }
}

// Whether [start, end) overlaps a mapping; -1 when the list cannot be read.
static int Overlaps(uintptr_t start, uintptr_t end) {
  const int fd = (int)syscall(SYS_open, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  size_t have = 0;
  int found = 0;
  while (!found) {
    const long n = syscall(SYS_read, fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += (size_t)n;
    // Whole lines are parsed; an unfinished last one moves to the front.
    char* line = buf;
    for (char* nl; (nl = memchr(line, '\n', (size_t)(buf + have - line))) != NULL;
         line = nl + 1) {
      const char* p = line;
      const uintptr_t lo = ParseHex(&p);
      ++p;  // the '-' between the bounds
      const uintptr_t hi = ParseHex(&p);
      if (lo < end && start < hi) found = 1;
    }
    have = (size_t)(buf + have - line);
    memmove(buf, line, have);
  }
  syscall(SYS_close, fd);
  return found;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  if ((flags & MAP_FIXED_NOREPLACE) && !(flags & MAP_FIXED)) {
    const uintptr_t start = (uintptr_t)addr;
    const int taken = Overlaps(start, start + length);
    if (taken > 0) {
      errno = EEXIST;
      return MAP_FAILED;
    }
    if (taken == 0) flags = (flags & ~MAP_FIXED_NOREPLACE) | MAP_FIXED;
  }
  if (offset & 4095) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return (void*)syscall(SYS_mmap2, addr, length, prot, flags, fd, (unsigned long)(offset >> 12));
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap64(addr, length, prot, flags, fd, offset);
}
