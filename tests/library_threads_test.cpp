// One context shared by 8 threads, each making and opening its own blobs
// (10,000 pairs a thread unless PWPROTECT_TEST_PAIRS says otherwise): every
// thread gets its own data back. scripts/test runs it again built with
// ThreadSanitizer.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "library_test_support.h"

namespace {

long PairsPerThread() {
  const char* pairs = std::getenv("PWPROTECT_TEST_PAIRS");
  return pairs != nullptr ? std::atol(pairs) : 10000;
}

TEST_F(LibraryTest, EightThreadsShareOneContext) {
  const long pairs = PairsPerThread();
  std::atomic<long> wrong{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (long i = 0; i < pairs; ++i) {
        const std::string data = std::to_string(t) + ":" + std::to_string(i);
        const std::string entropy = (t % 2 == 0) ? "" : "thread " + std::to_string(t);
        unsigned char* blob = nullptr;
        std::size_t blobSize = 0;
        if (pwp_protect(context(), data.data(), data.size(),
                        entropy.empty() ? nullptr : entropy.data(), entropy.size(), nullptr, 0,
                        &blob, &blobSize, nullptr) != PWP_OK) {
          ++refused;
          continue;
        }
        unsigned char* opened = nullptr;
        std::size_t size = 0;
        if (pwp_unprotect(context(), blob, blobSize, entropy.empty() ? nullptr : entropy.data(),
                          entropy.size(), 0, &opened, &size, nullptr, nullptr) != PWP_OK)
          ++refused;
        else if (std::string(reinterpret_cast<char*>(opened), size) != data)
          ++wrong;
        pwp_free(opened);
        pwp_free(blob);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
