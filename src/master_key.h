#pragma once
// A master key as the services hand it around, and a key as a listing shows
// it: plain data, shared by the key store, the credential and the export
// text.

#include <time.h>

#include "guid.h"
#include "secure_buffer.h"

struct MasterKey {
  Guid guid;
  SecureBytes key;  // kMasterKeySize bytes (dpapi_blob.h)
};

/// A key as a listing shows it, not opened.
struct KeyEntry {
  Guid guid;
  timespec made{};  // when the key was made, as its file's modification time says
  bool sealed = false;
};
