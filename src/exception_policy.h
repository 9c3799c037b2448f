#pragma once
// What a program's process does with an exception: a run that meets one
// ends as a refusal or as a fault, never half-way. Every program's main
// (the unseal helper's included) ends through FinishRun; the runs that read
// the standard streams go through WithinLimits. The library leaves its
// host's process alone: it only maps an exception to its refusal
// (resource_refusal.h).

#include <exception>
#include <optional>
#include <utility>

#include "failure.h"
#include "resource_refusal.h"

/// A heap with no room at all from the start (the tightest address-space
/// limit the loader still starts a program under) leaves the runtime without
/// its emergency pool, so the first failed allocation cannot have its
/// exception: the runtime calls std::terminate with none active. From now
/// on that writes the fixed line for a lack of memory and ends the process
/// with exit status 2, as a refusal for memory does, in place of an abort.
/// Any other way into std::terminate keeps the runtime's own handler.
void ReportShortageOnTerminate() noexcept;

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
