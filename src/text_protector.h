#pragma once

#include <string>

#include "byte_stream.h"
#include "result.h"
#include "secure_buffer.h"
#include "service_error.h"

/// The description every blob carries.
inline constexpr char16_t kProtectDescription[] = u"psw";

/// Protects the UTF-16 form of one line of text, in the given form, for the
/// current user and returns the blob as uppercase hex, two digits a byte,
/// nothing else.
/// Empty text reaches the service as a null pointer, which it refuses.
/// The line and its UTF-16 image are wiped before they are released.
Result<SecureString, ServiceError> ProtectToHex(SecureBytes line, TextForm form);
