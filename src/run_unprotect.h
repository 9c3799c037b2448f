#pragma once

#include <optional>

#include "byte_stream.h"
#include "failure.h"

/// pwunprotect's whole run: the first line of in as hex (either case,
/// surrounding white space ignored), opened for the current user, to out in
/// the locale's charset with no line end. Nothing reaches out unless the
/// whole blob opened.
std::optional<Failure> RunUnprotect(ByteSource& in, ByteSink& out);
