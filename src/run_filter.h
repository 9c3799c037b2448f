#pragma once

#include <optional>

#include "byte_stream.h"
#include "failure.h"

/// pwprotect's whole run: the first line of in, protected, to out as hex
/// with no line end. Nothing reaches out unless protection succeeded; out is
/// always flushed, so an output that cannot be opened is reported.
std::optional<Failure> RunFilter(ByteSource& in, ByteSink& out);
