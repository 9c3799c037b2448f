#pragma once
// Why the data-protection service refused. Both platform halves answer with
// this, so the callers and the report never see platform error types.

#include <string>

enum class ServiceFailure {
  kEmptyData,      // no data pointer was given (an empty line)
  kUnsafeStore,    // the key store failed a safety check; detail says which
  kNoSpace,        // the disk filled while a key was being created
  kKeyMissing,     // the key store, or the key a blob names, is not there
  kMalformedBlob,  // the bytes are not a blob of the expected layout
  kNotOpened,      // the blob is altered or belongs to another user or key
  kSystem,         // any other system error; code holds it
  // A sealed key needs the TPM, which is absent or does not answer; detail
  // names the TCTI.
  kTpmUnreachable,
  // This TPM cannot unseal the key: a copied store, or a cleared TPM.
  kNotUnsealed,
  // The TPM refused a command; code holds its response code.
  kTpmRefused,
  // pwprotect-keys would write the keys to a terminal.
  kTerminalOutput,
  // The text to import is not an export; detail names the line.
  kMalformedImport,
};

struct ServiceError {
  ServiceFailure kind = ServiceFailure::kSystem;
  int code = 0;        // errno or the Windows system error code, where known
  std::string detail;  // a German phrase naming the file and the fault
};
