#include "platform.h"
#include "programs.h"
#include "report.h"
#include "usage.h"

int main(int argc, char** argv) {
  StartProcess();
  if (argc > 1) return ShowUsage(Usage::kPwunprotect, argv[1]);
  const auto in = OpenStandardInput();
  const auto out = OpenStandardOutput();
  const auto failure = RunUnprotect(*in, *out);
  return failure ? ReportFailure(*failure) : 0;
}
