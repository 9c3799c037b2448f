#pragma once
// The runs of the two programs, side by side: main opens the standard
// streams, calls one of these and hands what failed to ReportFailure.

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "byte_stream.h"
#include "failure.h"

/// pwprotect: the first line of in (read with echo off at a terminal),
/// protected, to out as hex with no line end. Nothing reaches out unless
/// protection succeeded; out is always flushed, so an output that cannot be
/// opened is reported.
std::optional<Failure> RunFilter(ByteSource& in, ByteSink& out);

/// pwunprotect: the first line of in as hex (either case, surrounding white
/// space ignored), opened for the current user, to out in the system's
/// charset with no line end. Nothing reaches out unless the whole blob
/// opened.
std::optional<Failure> RunUnprotect(ByteSource& in, ByteSink& out);

/// The refusal for a system resource that could not be had, named by its
/// error code (ENOMEM for memory). Its detail is empty: making it allocates
/// nothing.
Failure NoResource(int code) noexcept;

/// A heap with no room at all from the start (the tightest address-space
/// limit the loader still starts a program under) leaves the runtime without
/// its emergency pool, so the first failed allocation cannot have its
/// exception: the runtime calls std::terminate with none active. From now
/// on that writes the fixed line for a lack of memory and ends the process
/// with exit status 2, as a refusal for memory does, in place of an abort.
/// Any other way into std::terminate keeps the runtime's own handler. For
/// the programs only: a library leaves its host's handler alone.
void ReportShortageOnTerminate() noexcept;

/// Inside a catch block: the kNoResource refusal for the exception being
/// handled when it says a resource could not be had (memory: std::bad_alloc,
/// or std::length_error, a container asked for more than it can hold; a
/// thread or lock: std::system_error, with its code); empty for any other.
std::optional<ServiceError> ResourceRefusalOfCurrentException() noexcept;

/// Runs one program's run (opening the standard streams included) so that
/// no exception ends the process: memory (std::bad_alloc) or a thread or
/// lock (std::system_error) that cannot be had becomes a kNoResource
/// refusal. Unwinding to here runs every destructor on the way, so every
/// secret buffer is wiped and every file and lock the run held is closed
/// before the report. Files reach the store only finished and linked into
/// place, so a run cut short leaves no half-written one.
/// A run that cannot even have the exception for a failed allocation is
/// reported too (ReportShortageOnTerminate).
template <class Run>
std::optional<Failure> WithinLimits(Run&& run) noexcept {
  ReportShortageOnTerminate();
  try {
    return std::forward<Run>(run)();
  } catch (...) {
    if (auto refusal = ResourceRefusalOfCurrentException()) return Failure{std::move(*refusal)};
    std::terminate();  // any other exception is a fault, reported by the runtime
  }
}

/// Reports the failure, if any, and returns the exit status. Where memory
/// runs out even for the report, a fixed line takes its place.
int FinishRun(const std::optional<Failure>& failure) noexcept;
