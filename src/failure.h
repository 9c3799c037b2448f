#pragma once
// Everything that can end a run early, carried as a value to main.

#include <optional>
#include <variant>

#include "io_status.h"
#include "service_error.h"

/// An input or output error, with the code address of the check that saw it.
struct IoFailure {
  IoStatus status;
  const void* checkAddress = nullptr;
};

/// A termination signal that arrived while waiting for input.
struct Interrupted {
  int signal = 0;
};

/// Input that is not what the program takes (pwunprotect's hex).
struct BadInput {};

/// A line typed at a terminal filled the terminal's line buffer, so the
/// terminal may have dropped its end.
struct TerminalLineTooLong {};

using Failure = std::variant<IoFailure, ServiceError, Interrupted, BadInput, TerminalLineTooLong>;

/// Turns a stream status into a failure, recording where it was checked.
/// Never inlined, so its return address is the address of the check.
[[gnu::noinline]] std::optional<Failure> CheckIo(IoStatus status);

/// Takes back what the run wrote to stdout where that can be done (see
/// DiscardFailedOutput), reports the failure on the error stream in the
/// program's name and returns the exit status: 1 for I/O errors, 2 for
/// refusals, bad input and a terminal line too long, 128 plus the signal
/// number for an interruption.
int ReportFailure(const Failure& failure);
