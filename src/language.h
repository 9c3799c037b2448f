#pragma once
// The user's language for the texts the messages room makes. An English
// message id goes in, its translation in UTF-8 comes out, or the id itself
// where the user's language is English or has no catalog.
//
// Each image has one implementation, picked by file at link time:
// - the POSIX programs own their process: language_programs_posix.cpp asks
//   gettext, which opens the catalog at the first text asked for (so a run
//   with nothing to say never touches it);
// - the Windows programs: language_win32.cpp reads the catalogs the build
//   compiled into the program;
// - the library lives in a host's process and leaves the host's locale and
//   gettext alone: language_library_posix.cpp speaks from the catalogs
//   compiled into its image, in the language a context read when it was
//   opened (language_library_posix.h).

/// The translation of id, valid for the whole run.
const char* Translate(const char* id);

/// The translation of a text with a count: singular and plural are the
/// English ids, n picks the form the user's language uses for it.
const char* TranslatePlural(const char* singular, const char* plural, unsigned long n);
