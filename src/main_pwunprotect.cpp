/*
 * Any argument brings the usage text and nothing is opened; otherwise standard input goes through
 * RunUnprotect to standard output.
 */
#include "exception_policy.h"
#include "platform.h"
#include "programs.h"
#include "usage.h"

int main(int argc, char** argv) {
  StartProcess();
  if (argc > 1) return ShowUsage(Usage::kPwunprotect, argv[1]);
  return FinishRun(WithinLimits([] {
    const auto in = OpenStandardInput();
    const auto out = OpenStandardOutput();
    return RunUnprotect(*in, *out);
  }));
}
