#pragma once
// Why the data-protection service refused. Both platform halves answer with
// this, so the callers and the report never see platform error types.

#include <string>

enum class ServiceFailure {
  kEmptyData,        // no data pointer was given (an empty line)
  kUnsafeStore,      // the key store failed a safety check; detail says which
  kNoSpace,          // the disk filled while a key was being created
  kKeyMissing,       // the key store, or the key a blob names, is not there
  kMalformedBlob,    // the bytes are not a blob of the expected layout
  kNotOpened,        // the blob is altered or belongs to another user or key
  kSystem,           // any other system error; code holds it
  kTpmUnreachable,   // a sealed key needs the TPM, which is absent or silent; detail names the TCTI
  kNotUnsealed,      // this TPM cannot unseal the key (a copied store, a cleared TPM)
  kTpmRefused,       // the TPM refused a command; code holds its response code
  kTerminalOutput,   // the keys would be written to a terminal
  kMalformedImport,  // the text to import is not an export; detail says where
};

struct ServiceError {
  ServiceFailure kind = ServiceFailure::kSystem;
  int code = 0;        // errno or the Windows system error code, where known
  std::string detail;  // a German phrase naming the file and the fault
};
