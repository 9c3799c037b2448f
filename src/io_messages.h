#pragma once
// The texts of an I/O failure report: the message for each error code and
// the report itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "io_status.h"

enum class IoMeaning {
  kOther,
  kFileNotFound,
  kBadFileName,
  kTooManyOpenFiles,
  kAccessDenied,
  kReadPastEnd,
  kDiskFull,
  kBadNumber,
};

/// The meaning of one of the program's own codes (100, 101, 106).
IoMeaning MeaningOfProgramCode(int code);

/// The German message for an error code of the given meaning, in UTF-8.
std::string IoMessage(IoMeaning meaning, int code);

/// The full report: "Exception <class> in Modul <program> bei <address>."
/// CR LF, the message with a final "." CR LF, and one more CR LF. The
/// address is printed in uppercase hex, as wide as a pointer.
std::string FormatIoReport(std::string_view className, std::string_view program,
                           std::uintptr_t offset, std::string_view message);
