#pragma once

#include "byte_stream.h"
#include "result.h"
#include "secure_buffer.h"

inline constexpr std::size_t kStreamBufferSize = 128;

/// Reads the first line of a stream, 128 bytes a read. The read that holds
/// the line end may hold up to 127 bytes after it; those are consumed and
/// dropped (a file or pipe shared with a later reader loses them to it; a
/// terminal hands over at most one line a read). LF ends the line, as does
/// CR LF; a CR anywhere else is dropped; 0x1A or the end of input ends the
/// line; every other byte, NUL included, is kept. The line has no length
/// limit.
Result<SecureBytes, IoStatus> ReadFirstLine(ByteSource& in);
