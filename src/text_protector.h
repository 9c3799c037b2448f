#pragma once
// The two directions of the programs' one piece of real work: a line of
// text to the blob's hex, and the hex back to the text.

#include <string>

#include "byte_stream.h"
#include "failure.h"
#include "result.h"
#include "secure_buffer.h"

/// Protects the UTF-16 form of one line of text, in the given form, for the
/// current user with kProtectDescription (data_protection.h) and returns the
/// blob, which the programs write as uppercase hex, two digits a byte,
/// nothing else.
/// Empty text reaches the service as a null pointer, which it refuses.
/// The line and its UTF-16 image are wiped before they are released.
Result<SecureBytes, ServiceError> ProtectLine(SecureBytes line, TextForm form);

/// Opens a blob written as hex (upper- or lowercase, white space around it
/// ignored) for the current user and returns its text in the given form.
/// Fails with BadInput for text that is not hex, or with the service's
/// refusal; then nothing of the text is returned.
Result<SecureBytes, Failure> UnprotectHex(const SecureBytes& hex, TextForm form);
