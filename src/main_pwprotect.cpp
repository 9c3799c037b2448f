#include "platform.h"
#include "run_filter.h"

int main() {
  StartProcess();
  const auto in = OpenStandardInput();
  const auto out = OpenStandardOutput();
  const auto failure = RunFilter(*in, *out);
  return failure ? ReportFailure(*failure) : 0;
}
