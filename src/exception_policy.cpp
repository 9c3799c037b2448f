/*
 * Ends a process with a fixed line and status 2 when memory is too short even for an exception or
 * a report.
 */
#include "exception_policy.h"

#include <cstdlib>

#include "messages.h"
#include "platform.h"
#include "report.h"

namespace {

std::terminate_handler g_runtimeTerminate = nullptr;

[[noreturn]] void TerminateForShortage() noexcept {
  if (std::current_exception() == nullptr) {
    WriteProgramLineUnallocated(NoMemoryForAnythingLine());
    std::_Exit(2);
  }
  if (g_runtimeTerminate != nullptr) g_runtimeTerminate();
  std::abort();
}

}  // namespace

void ReportShortageOnTerminate() noexcept {
  const std::terminate_handler previous = std::set_terminate(TerminateForShortage);
  // On a second call the previous handler is this one; saving it would make TerminateForShortage
  // call itself without end.
  if (previous != TerminateForShortage) g_runtimeTerminate = previous;
}

int FinishRun(const std::optional<Failure>& failure) noexcept {
  if (!failure) return 0;
  try {
    return ReportFailure(*failure);
  } catch (...) {
    WriteProgramLineUnallocated(NoMemoryForReportLine());
    return 2;
  }
}
