// What a warm short run asks of the kernel: its secret memory is locked and
// left out of dumps once, not page by page for each buffer, and the store's
// folders, there already, are only opened.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e_support.h"

namespace {

struct Counts {
  int dontDump = 0, lock = 0, mkdir = 0;
};

// The calls of one run under strace that mark memory or make a folder.
Counts TracedCalls(const std::string& log) {
  std::ifstream in(log);
  Counts c;
  for (std::string line; std::getline(in, line);) {
    if (line.find("madvise(") != std::string::npos &&
        line.find("MADV_DONTDUMP") != std::string::npos)
      ++c.dontDump;
    if (line.find("mlock(") != std::string::npos) ++c.lock;
    if (line.find("mkdirat(") != std::string::npos) ++c.mkdir;
  }
  return c;
}

TEST(LeanRun, AWarmShortRunMarksItsSecretsOnceAndMakesNoFolder) {
  REQUIRE_OR_SKIP(RunProgram({.argv = {"strace", "-V"}}).exitStatus == 0, "strace");
  PrivateStore store;
  const RunResult warm =
      RunProgram({.argv = {PWPROTECT_BIN}, .stdinChunks = {"hunter2\n"}, .env = store.Env()});
  ASSERT_EQ(warm.exitStatus, 0) << warm.err;
  struct Row {
    const char* program;
    std::string input;
  };
  const Row rows[] = {{PWPROTECT_BIN, "hunter2\n"}, {PWUNPROTECT_BIN, warm.out}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    TempDir dir;
    const std::string log = dir.path() + "/calls";
    const RunResult r = RunProgram(
        {.argv = {"strace", "-f", "-o", log, "-e", "trace=madvise,mlock,mkdirat", row.program},
         .stdinChunks = {row.input},
         .env = store.Env()});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    if (row.program == std::string(PWUNPROTECT_BIN)) {
      EXPECT_EQ(r.out, "hunter2");
    }
    const Counts c = TracedCalls(log);
    // The programs' region and the top of the stack: two of each at most.
    EXPECT_GE(c.dontDump, 1) << "the secrets are not left out of dumps";
    EXPECT_LE(c.dontDump, 2);
    EXPECT_LE(c.lock, 2);
    EXPECT_EQ(c.mkdir, 0) << "a folder that is there was made again";
  }
}

}  // namespace
