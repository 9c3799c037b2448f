// The library's secret memory, in a process linked with the library's set
// as libpwprotect is: secrets in an arena of mappings of its own
// (out of core dumps, zeros in a forked child, locked where the limit
// allows, wiped on release, bounded), and the host's own pages never
// locked or marked.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secret_arena_posix.h"
#include "secure_buffer.h"
#include "secure_memory.h"

namespace {

// This program is linked with the library's set, as libpwprotect is
// (tests/CMakeLists.txt): its secret memory is the arena's.

// The VmFlags of the mapping that holds p ("dd": left out of dumps, "wf":
// wiped on fork, "lo": locked), from /proc/self/smaps.
std::set<std::string> MappingFlags(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long low = 0, high = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%lx%c%lx ", &low, &dash, &high) == 3 && dash == '-') {
      inside = low <= at && at < high;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream words(line.substr(8));
      std::set<std::string> flags;
      for (std::string flag; words >> flag;) flags.insert(flag);
      return flags;
    }
  }
  ADD_FAILURE() << "no mapping in /proc/self/smaps holds " << p;
  return {};
}

bool AllZero(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Small blocks of every class and its edges, and large ones on mappings of their own.
const std::size_t kSizes[] = {0, 1, 16, 17, 100, 4096, 16384, 16385, 100000, 3u << 20};

TEST(SecretArena, EveryBlockComesFromItsOwnMarkedPages) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    void* const p = AllocateBuffer(size);
    EXPECT_TRUE(IsSecretArenaMemory(p));
    EXPECT_TRUE(AllZero(p, size));
    const auto flags = MappingFlags(p);
    EXPECT_TRUE(flags.count("dd")) << "not left out of core dumps";
    EXPECT_TRUE(flags.count("wf")) << "not wiped on fork";
    std::memset(p, 0x5A, size);
    ReleaseBuffer(p, size);
  }
  SecureBytes key(64, 0x11);
  EXPECT_TRUE(IsSecretArenaMemory(key.data()));
  const auto host = std::make_unique<char[]>(100);
  int onStack = 0;
  EXPECT_FALSE(IsSecretArenaMemory(host.get()));
  EXPECT_FALSE(IsSecretArenaMemory(&onStack));
  EXPECT_FALSE(IsSecretArenaMemory(nullptr));
}

// A secret the library holds on a host thread's stack (SecretArray) or
// asks to keep inside a host's heap object: the host's pages stay as the
// host made them, neither locked nor left out of its dumps.
TEST(SecretArena, LeavesTheHostsPagesAlone) {
  struct PageFree {
    void operator()(void* p) const { std::free(p); }
  };
  const std::unique_ptr<void, PageFree> heapPage(std::aligned_alloc(4096, 4096));
  std::memset(heapPage.get(), 1, 4096);
  KeepOutOfSwapAndDumps(heapPage.get(), 4096);
  SecretArray<64> onStack;
  for (const void* p :
       {static_cast<const void*>(heapPage.get()), static_cast<const void*>(onStack.data())}) {
    const auto flags = MappingFlags(p);
    EXPECT_FALSE(flags.count("lo")) << "a host page is locked";
    EXPECT_FALSE(flags.count("dd")) << "a host page is left out of dumps";
  }
}

// Clears CAP_IPC_LOCK, with which root locks past any limit.
bool DropLockCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// RLIMIT_MEMLOCK 0, as in many containers: nothing can be locked, and
// the arena works all the same, its pages still out of dumps.
TEST(SecretArena, WorksWhereNothingCanBeLocked) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const rlimit none{0, 0};
    if (!DropLockCapability() || setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(10);
    try {
      void* const large = AllocateBuffer(1u << 20);
      const auto flags = MappingFlags(large);
      if (flags.count("lo")) _exit(11);  // the limit did not hold: nothing tested
      if (!flags.count("dd")) _exit(12);
      std::vector<void*> small;
      for (int i = 0; i < 200; ++i) small.push_back(AllocateBuffer(3000));
      for (void* p : small) std::memset(p, 0x77, 3000);
      for (void* p : small) ReleaseBuffer(p, 3000);
      ReleaseBuffer(large, 1u << 20);
    } catch (...) {
      _exit(13);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: limits not set, 11: locked all the same, 12: not out of dumps, 13: threw";
}

TEST(SecretArena, PastTheBoundAllocationThrowsAndTheArenaGoesOn) {
  constexpr std::size_t kBlock = 4u << 20;
  std::vector<void*> blocks;
  bool refused = false;
  while (!refused) {
    try {
      blocks.push_back(AllocateBuffer(kBlock));
      ASSERT_LE(blocks.size(), kSecretArenaBound / kBlock) << "the bound does not hold";
    } catch (const std::bad_alloc&) {
      refused = true;
    }
  }
  EXPECT_LE(SecretArenaMappedBytes(), kSecretArenaBound);
  // Only the few chunks of small blocks made before may take room.
  EXPECT_GE(blocks.size(), kSecretArenaBound / kBlock - 1);
  EXPECT_THROW(SecureBytes(kBlock, 0), std::bad_alloc);
  ReleaseBuffer(blocks.back(), kBlock);
  blocks.back() = AllocateBuffer(kBlock);
  for (void* p : blocks) ReleaseBuffer(p, kBlock);
  EXPECT_NO_THROW(SecureBytes(kSecretArenaBound / 2, 0));
}

// The freed block is read back where it lay: its chunk stays mapped while
// another block of the chunk lives.
TEST(SecretArena, ReleaseWipesTheBlock) {
  constexpr std::size_t kSize = 2000;  // a class no other test uses: a fresh chunk
  auto* const freed = static_cast<unsigned char*>(AllocateBuffer(kSize));
  void* const neighbour = AllocateBuffer(kSize);
  ASSERT_LT(static_cast<unsigned char*>(neighbour) - freed, 64 << 10) << "not one chunk";
  std::memset(freed, 0x5A, kSize);
  ReleaseBuffer(freed, kSize);
  EXPECT_TRUE(IsSecretArenaMemory(freed));
  EXPECT_TRUE(AllZero(freed, kSize));
  ReleaseBuffer(neighbour, kSize);
}

// In the child: the parent's secrets read as zeros, and the arena, whose
// lock another thread may have held at the fork, allocates and releases.
int ChildOfFork(const void* secret, std::size_t secretSize, const void* large,
                std::size_t largeSize) {
  if (!AllZero(secret, secretSize) || !AllZero(large, largeSize)) return 20;
  try {
    for (int i = 0; i < 3; ++i) {
      for (const std::size_t size : kSizes) {
        void* const p = AllocateBuffer(size);
        std::memset(p, 0x33, size);
        ReleaseBuffer(p, size);
      }
    }
  } catch (...) {
    return 21;
  }
  ReleaseBuffer(const_cast<void*>(secret), secretSize);
  ReleaseBuffer(const_cast<void*>(large), largeSize);
  return 0;
}

TEST(SecretArena, ForkWhileOtherThreadsAllocate) {
  constexpr std::size_t kSecret = 48, kLarge = 1u << 20;
  void* const secret = AllocateBuffer(kSecret);
  void* const large = AllocateBuffer(kLarge);
  std::memset(secret, 0xA5, kSecret);
  std::memset(large, 0xA5, kLarge);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop] {
      const std::size_t sizes[] = {24, 700, 5000, 40000};
      for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const std::size_t size = sizes[i % 4];
        void* const p = AllocateBuffer(size);
        std::memset(p, 0xC3, size);
        ReleaseBuffer(p, size);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(5);  // a child stuck on a lock ends by SIGALRM
      _exit(ChildOfFork(secret, kSecret, large, kLarge));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "round " << round << ": the child died by signal "
                                   << WTERMSIG(status) << " (14: stuck on a lock)";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0)
          << "round " << round << ": 20: the parent's secrets are visible, 21: threw";
    }
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(std::all_of(static_cast<unsigned char*>(secret),
                          static_cast<unsigned char*>(secret) + kSecret,
                          [](unsigned char b) { return b == 0xA5; }))
      << "the parent's own secret changed";
  ReleaseBuffer(secret, kSecret);
  ReleaseBuffer(large, kLarge);
}

}  // namespace
