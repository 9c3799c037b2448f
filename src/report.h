#pragma once
// How a failure is reported. Every failure travels as a value up to main,
// which hands it to ReportFailure: it writes the report to the error stream
// and picks the exit status. Two other writers reach the error stream: the
// usage text for an argument a program does not take (usage.h), and the
// terminal's signal handler, with the line InterruptionReport made for it
// beforehand. The lines come from messages.h (messages.cpp, with the
// details worded in messages_details.cpp); this encodes them.

#include <optional>
#include <string>
#include <string_view>

#include "failure.h"
#include "result.h"
#include "secure_buffer.h"

/// Turns a stream status into a failure, recording where it was checked.
/// Never inlined, so its return address is the address of the check.
[[gnu::noinline]] std::optional<Failure> CheckIo(IoStatus status);

/// The same for the outcome of a read that yields a line.
[[gnu::noinline]] std::optional<Failure> CheckIo(const Result<SecureBytes, IoStatus>& read);

/// Takes back what the run wrote to stdout where that can be done (see
/// DiscardFailedOutput), reports the failure on the error stream in the
/// program's name and returns the exit status: 1 for I/O errors, 2 for
/// refusals, bad input and a terminal line too long, 128 plus the signal
/// number for an interruption.
int ReportFailure(const Failure& failure);

/// The line that reports a run cut short by a signal, ready for the error
/// stream. The terminal's signal handler writes it for a fault signal.
std::string InterruptionReport(int signal);

/// The program file's name without its folder, in the report encoding.
std::string ProgramFileName();

/// UTF-8 text in the encoding reports use (the OEM code page on Windows,
/// the locale's charset elsewhere).
std::string ToReportEncoding(std::string_view utf8);
