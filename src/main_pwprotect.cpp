/*
 * Runs the filter from standard input to standard output and returns its outcome as exit status.
 */
#include "exception_policy.h"
#include "platform.h"
#include "programs.h"

int main() {
  StartProcess();
  return FinishRun(WithinLimits([] {
    const auto in = OpenStandardInput();
    const auto out = OpenStandardOutput();
    return RunFilter(*in, *out);
  }));
}
