#pragma once
// The words of a refusal's detail (failure.h), in the user's language, and
// the escaping of the values every line shows.

#include <string>

#include "failure.h"

/// text as a line may show it: control characters (C0, DEL, C1) as escapes
/// (\n, \x1B, \u009B), so that a value from the user's settings or the file
/// system can neither start a line of its own nor move the cursor.
std::string Escaped(const std::string& text);
/// A refusal's detail as a line shows it (DetailText).
std::string Escaped(const Detail& detail);

/// The detail as a refusal line shows it: its facts worded one after the
/// other, each value escaped.
std::string DetailText(const Detail& detail);
