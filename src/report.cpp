/*
 * Turns stream statuses into Failure values, and a Failure into an encoded report and an exit
 * status. Both CheckIo overloads go through FailureOf, where an empty result means the run may go
 * on; ReportFailure then tries the variant's alternatives in turn, and the first match picks both
 * line and status.
 */
#include "report.h"

#include "charset.h"
#include "messages.h"
#include "platform.h"
#include "utf_codec.h"

namespace {
// The order matters: a status that carries a signal counts as an interruption even when lineFull
// is set too.
std::optional<Failure> FailureOf(IoStatus status, const void* checkAddress) {
  if (status.signal != 0) return Interrupted{status.signal};
  if (status.lineFull) return TerminalLineTooLong{};
  if (status.ok()) return std::nullopt;
  return IoFailure{status, checkAddress};
}
}  // namespace

// The address is taken here rather than in FailureOf, so that it points into CheckIo's caller;
// ReportFailure prints it as an offset in the program.
std::optional<Failure> CheckIo(IoStatus status) {
  return FailureOf(status, __builtin_extract_return_addr(__builtin_return_address(0)));
}

std::optional<Failure> CheckIo(const Result<SecureBytes, IoStatus>& read) {
  return FailureOf(read ? IoStatus::Ok() : read.error(),
                   __builtin_extract_return_addr(__builtin_return_address(0)));
}

std::string ProgramFileName() {
  std::string path = ProgramFilePath();
  // "/usr/bin/tool" gives "tool"; a path without a slash is returned whole.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ToReportEncoding(std::string_view utf8) {
  SecureBytes utf16;
  AppendUtf8AsUtf16Le({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, utf16);
  return Utf16LeToReportEncoding(utf16);
}

std::string InterruptionReport(int signal) {
  return ToReportEncoding(InterruptedLine(ProgramFileName(), signal));
}

int ReportFailure(const Failure& failure) {
  DiscardFailedOutput();
  const std::string program = ProgramFileName();
  if (const auto* io = std::get_if<IoFailure>(&failure)) {
    const IoMeaning meaning = io->status.programCode ? MeaningOfProgramCode(io->status.code)
                                                     : MeaningOfSystemError(io->status.code);
    const std::string message = ToReportEncoding(IoMessage(meaning, io->status.code));
    WriteStandardError(
        FormatIoReport("EInOutError", program, OffsetInProgram(io->checkAddress), message));
    return 1;
  }
  if (const auto* refusal = std::get_if<ServiceError>(&failure)) {
    WriteStandardError(ToReportEncoding(RefusalLine(program, *refusal)));
    return 2;
  }
  if (const auto* refusal = std::get_if<KeyCommandError>(&failure)) {
    WriteStandardError(ToReportEncoding(RefusalLine(program, *refusal)));
    return 2;
  }
  if (const auto* stop = std::get_if<Interrupted>(&failure)) {
    WriteStandardError(InterruptionReport(stop->signal));
    // SIGINT, signal 2, gives 130.
    return 128 + stop->signal;
  }
  if (std::holds_alternative<TerminalLineTooLong>(failure)) {
    WriteStandardError(ToReportEncoding(TerminalLineTooLongLine(program)));
    return 2;
  }
  // Whatever matched no test above is reported as bad hex, so a new Failure alternative needs its
  // own branch before this line.
  WriteStandardError(ToReportEncoding(BadHexLine(program)));
  return 2;
}
