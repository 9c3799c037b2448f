#pragma once
// The runs of pwprotect and pwunprotect, side by side: their main opens the
// standard streams and calls one of these within the process's exception
// policy (exception_policy.h), which hands what failed to ReportFailure.

#include <optional>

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
