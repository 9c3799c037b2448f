#include "programs.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "buffered_writer.h"
#include "line_reader.h"
#include "messages.h"
#include "platform.h"
#include "report.h"
#include "terminal.h"
#include "text_protector.h"

std::optional<Failure> RunFilter(ByteSource& in, ByteSink& out) {
  auto line = [&in] {
    TerminalEchoOff quiet(InterruptionReport);
    return ReadFirstLine(in);
  }();
  if (auto failure = CheckIo(line)) return failure;

  auto blob = ProtectLine(std::move(line).value(), in.Form());
  if (!blob) return std::move(blob).error();

  // Nothing is written before the whole blob exists; its hex then goes
  // straight into the output buffer, and no text twice its size is made.
  return CheckIo(WriteHexBuffered(out, blob.value()));
}

std::optional<Failure> RunUnprotect(ByteSource& in, ByteSink& out) {
  auto line = ReadFirstLine(in);
  if (auto failure = CheckIo(line)) return failure;

  auto text = UnprotectHex(line.value(), out.Form());
  if (!text) return std::move(text).error();

  return CheckIo(WriteBuffered(out, text.value()));
}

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
  if (previous != TerminateForShortage) g_runtimeTerminate = previous;
}

std::optional<ServiceError> ResourceRefusalOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ServiceError{ServiceFailure::kNoResource, ENOMEM, {}};
  } catch (const std::length_error&) {
    return ServiceError{ServiceFailure::kNoResource, ENOMEM, {}};
  } catch (const std::system_error& e) {
    return ServiceError{ServiceFailure::kNoResource, e.code().value(), {}};
  } catch (...) {
    return std::nullopt;
  }
}

Failure NoResource(int code) noexcept {
  return ServiceError{ServiceFailure::kNoResource, code, {}};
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
