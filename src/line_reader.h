#pragma once

#include "byte_stream.h"
#include "result.h"
#include "secure_buffer.h"

inline constexpr std::size_t kStreamBufferSize = 128;

/// Reads the first line of a stream, 128 bytes a read, and stops with the
/// read that holds the line end. That read may bring up to 127 bytes after
/// the line, which are dropped: a later reader of the same file or pipe
/// never sees them (a terminal hands over at most one line a read). LF ends
/// the line, as does CR LF; a CR anywhere else is dropped; 0x1A or the end
/// of input ends the line; every other byte, NUL included, is kept. The line
/// has no length limit.
Result<SecureBytes, IoStatus> ReadFirstLine(ByteSource& in);
