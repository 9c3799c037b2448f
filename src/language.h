#pragma once
// The user's language for the texts messages.cpp makes. An English message
// id goes in, its translation in UTF-8 comes out, or the id itself where the
// user's language is English or has no catalog. The catalog is opened at the
// first text asked for, so a run with nothing to say never touches it.
// language_posix.cpp asks gettext; language_win32.cpp reads the catalog the
// build compiled into the program.

/// The translation of id, valid for the whole run.
const char* Translate(const char* id);

/// The translation of a text with a count: singular and plural are the
/// English ids, n picks the form the user's language uses for it.
const char* TranslatePlural(const char* singular, const char* plural, unsigned long n);
