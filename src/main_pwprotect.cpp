#include "platform.h"
#include "programs.h"
#include "report.h"

int main() {
  StartProcess();
  const auto in = OpenStandardInput();
  const auto out = OpenStandardOutput();
  const auto failure = RunFilter(*in, *out);
  return failure ? ReportFailure(*failure) : 0;
}
