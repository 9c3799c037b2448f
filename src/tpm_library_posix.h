#pragma once
// The TSS2 libraries that reach the TPM, loaded with dlopen on first use,
// so that a run that meets no sealed key never loads them (nor the libcrypto
// that ESYS brings). The programs' set only: the libraries would stay loaded
// in a host's process, with their threads' and libcrypto's state, and the
// log setting would change its environment, so the library unseals through
// pwprotect-unseal (tpm_use_library_posix.cpp).

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <optional>
#include <string>
#include <string_view>

#include "failure.h"
#include "result.h"
#include "secure_memory.h"
#include "sealed_key_file_posix.h"

/// The functions of the TSS2 libraries, loaded once and kept for the
/// process's life. The enhanced system API (ESYS) runs every command that
/// uses our storage parent; the system API it is built on serves the
/// commands on handles ESYS does not know (making room in a full TPM).
struct TpmApi {
  decltype(&Tss2_TctiLdr_Initialize) tctiInitialize;
  decltype(&Tss2_TctiLdr_Finalize) tctiFinalize;
  decltype(&Tss2_Sys_GetContextSize) sysContextSize;
  decltype(&Tss2_Sys_GetCapability) getCapability;
  decltype(&Tss2_Sys_FlushContext) flushHandle;
  decltype(&Esys_Initialize) initialize;
  decltype(&Esys_Finalize) finalize;
  decltype(&Esys_GetSysContext) sysContext;
  decltype(&Esys_Free) free;
  decltype(&Esys_GetRandom) getRandom;
  decltype(&Esys_CreatePrimary) createPrimary;
  decltype(&Esys_StartAuthSession) startAuthSession;
  decltype(&Esys_TRSess_SetAttributes) setAttributes;
  decltype(&Esys_Create) create;
  decltype(&Esys_Load) load;
  decltype(&Esys_Unseal) unseal;
  decltype(&Esys_FlushContext) flushContext;
  decltype(&Esys_TR_FromTPMPublic) fromTpmPublic;
  decltype(&Esys_TR_Serialize) serialize;
  decltype(&Esys_TR_GetName) getName;
  decltype(&Esys_TR_Close) close;
  decltype(&Tss2_MU_TPMT_PUBLIC_Marshal) marshalPublicArea;
  TpmMarshalling mu;
};

/// The loaded libraries, or the refusal: kTpmLibrariesMissing naming what is
/// missing and the Debian packages that bring it, or kNoResource with what
/// the loader said when the process lacked a resource to load a library (a
/// small address space, a full descriptor table), where installing packages
/// would not help. Sets the libraries' log level (TSS2_LOG) from tssLog,
/// capped, before they read it; the first call's setting holds for the
/// process.
Result<const TpmApi*, ServiceError> LoadTpmApi(const std::optional<std::string>& tssLog);

/// Loads the module of a TCTI ("swtpm" for "swtpm:host=..."), which the
/// TCTI loader would otherwise load and, where the process lacks the room or
/// a descriptor for it, report as a TCTI that does not answer: that is the
/// process's shortage (kNoResource with the loader's words). A module that
/// is not there is left to the loader to report.
std::optional<ServiceError> LoadTctiModule(std::string_view tcti);

/// Memory ESYS hands out: wiped, since it may hold a key, and given back.
template <class T>
class EsysOut {
 public:
  explicit EsysOut(const TpmApi* api) : api_(api) {}
  ~EsysOut() {
    if (p_ == nullptr) return;
    SecureWipe(p_, sizeof(T));
    api_->free(p_);
  }
  EsysOut(const EsysOut&) = delete;
  EsysOut& operator=(const EsysOut&) = delete;
  T** put() { return &p_; }
  T* get() const { return p_; }

 private:
  const TpmApi* api_;
  T* p_ = nullptr;
};

