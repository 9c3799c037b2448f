#include "tpm_seal_posix.h"

#include <dlfcn.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr std::size_t kKeySize = 64;

// The functions of the TSS2 libraries, loaded once and kept for the
// process's life.
struct Api {
  decltype(&Tss2_TctiLdr_Initialize) tctiInitialize;
  decltype(&Tss2_TctiLdr_Finalize) tctiFinalize;
  decltype(&Tss2_Sys_GetContextSize) getContextSize;
  decltype(&Tss2_Sys_Initialize) initialize;
  decltype(&Tss2_Sys_Finalize) finalize;
  decltype(&Tss2_Sys_GetRandom) getRandom;
  decltype(&Tss2_Sys_CreatePrimary) createPrimary;
  decltype(&Tss2_Sys_Create) create;
  decltype(&Tss2_Sys_Load) load;
  decltype(&Tss2_Sys_Unseal) unseal;
  decltype(&Tss2_Sys_ReadPublic) readPublic;
  decltype(&Tss2_Sys_FlushContext) flushContext;
  TpmMarshalling mu;
};

// The libraries, each with the Debian package that brings it. They are
// Suggests of the Debian package, so a refusal names the packages to install.
struct Library {
  const char* file;
  const char* package;
};
constexpr Library kTctiLoader{"libtss2-tctildr.so.0", "libtss2-tctildr0"};
constexpr Library kSystemApi{"libtss2-sys.so.1", "libtss2-sys1"};
constexpr Library kMarshalling{"libtss2-mu.so.0", "libtss2-mu0"};

std::string MissingLibrary(const std::string& what) {
  return what + " fehlt; Debian-Pakete " + kTctiLoader.package + ", " + kSystemApi.package +
         ", " + kMarshalling.package;
}

// Loads one library and binds its functions; the first library or function
// that is not there is written to missing.
class Binder {
 public:
  Binder(const Library& library, std::string& missing)
      : library_(library),
        handle_(dlopen(library.file, RTLD_NOW | RTLD_LOCAL)),
        missing_(missing) {
    if (handle_ == nullptr && missing_.empty()) missing_ = library.file;
  }
  template <class F>
  void Bind(const char* name, F& f) {
    if (handle_ == nullptr) return;
    f = reinterpret_cast<F>(dlsym(handle_, name));
    if (f == nullptr && missing_.empty()) missing_ = std::string(name) + " in " + library_.file;
  }

 private:
  const Library& library_;
  void* handle_;  // kept for the process's life, as the functions are
  std::string& missing_;
};

// The loaded API, or the detail of a refusal naming what is missing and the
// packages that bring it.
Result<const Api*, std::string> LoadApi() {
  static Api api;
  static std::string missing;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // The libraries log to stderr; a refusal is reported in one German line
    // instead. A TSS2_LOG the user set is kept, for debugging.
    setenv("TSS2_LOG", "all+none", 0);
    // In the order of their dependencies, so the one missing is the one
    // named: the system API needs the marshalling library.
    Binder mu(kMarshalling, missing);
    mu.Bind("Tss2_MU_TPM2B_NAME_Marshal", api.mu.marshalName);
    mu.Bind("Tss2_MU_TPM2B_NAME_Unmarshal", api.mu.unmarshalName);
    mu.Bind("Tss2_MU_TPM2B_PUBLIC_Marshal", api.mu.marshalPublic);
    mu.Bind("Tss2_MU_TPM2B_PUBLIC_Unmarshal", api.mu.unmarshalPublic);
    mu.Bind("Tss2_MU_TPM2B_PRIVATE_Marshal", api.mu.marshalPrivate);
    mu.Bind("Tss2_MU_TPM2B_PRIVATE_Unmarshal", api.mu.unmarshalPrivate);
    Binder sys(kSystemApi, missing);
    sys.Bind("Tss2_Sys_GetContextSize", api.getContextSize);
    sys.Bind("Tss2_Sys_Initialize", api.initialize);
    sys.Bind("Tss2_Sys_Finalize", api.finalize);
    sys.Bind("Tss2_Sys_GetRandom", api.getRandom);
    sys.Bind("Tss2_Sys_CreatePrimary", api.createPrimary);
    sys.Bind("Tss2_Sys_Create", api.create);
    sys.Bind("Tss2_Sys_Load", api.load);
    sys.Bind("Tss2_Sys_Unseal", api.unseal);
    sys.Bind("Tss2_Sys_ReadPublic", api.readPublic);
    sys.Bind("Tss2_Sys_FlushContext", api.flushContext);
    Binder tctildr(kTctiLoader, missing);
    tctildr.Bind("Tss2_TctiLdr_Initialize", api.tctiInitialize);
    tctildr.Bind("Tss2_TctiLdr_Finalize", api.tctiFinalize);
    if (!missing.empty()) missing = MissingLibrary(missing);
  }
  if (!missing.empty()) return missing;
  return &api;
}

std::string Hex32(std::uint32_t rc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", rc);
  return text;
}

ServiceError Unreachable(const std::string& why) {
  return {ServiceFailure::kTpmUnreachable, 0, "TCTI " + TpmTcti() + ", " + why};
}

// A failed command: the TCTI layer means the TPM went away; anything else is
// the TPM's own answer.
ServiceError CommandFailed(TSS2_RC rc, const char* command) {
  if ((rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER)
    return Unreachable(std::string(command) + " ohne Antwort (" + Hex32(rc) + ")");
  return {ServiceFailure::kTpmRefused, static_cast<int>(rc), command};
}

bool SameName(const TPM2B_NAME& a, const TPM2B_NAME& b) {
  return a.size == b.size && a.size <= sizeof a.name && std::memcmp(a.name, b.name, a.size) == 0;
}

// Authorization of the storage parent and the sealed object: both have an
// empty auth value, given through the password session.
TSS2L_SYS_AUTH_COMMAND PasswordAuth() {
  TSS2L_SYS_AUTH_COMMAND auth{};
  auth.count = 1;
  auth.auths[0].sessionHandle = TPM2_RS_PW;
  return auth;
}

// A public template with SHA-256 names, an empty auth policy and an empty
// unique field.
TPM2B_PUBLIC Template(TPMI_ALG_PUBLIC type, TPMA_OBJECT attributes) {
  TPM2B_PUBLIC t{};
  t.publicArea.type = type;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = attributes;
  return t;
}

// The standard storage root key template: ECC NIST P-256 under the owner
// hierarchy; the empty unique field makes every run derive the same key from
// the owner seed.
TPM2B_PUBLIC ParentTemplate() {
  TPM2B_PUBLIC t =
      Template(TPM2_ALG_ECC, TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                 TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                 TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_NODA);
  TPMS_ECC_PARMS& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_AES;
  ecc.symmetric.keyBits.aes = 128;
  ecc.symmetric.mode.aes = TPM2_ALG_CFB;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// The sealed object: a keyed-hash object that only this TPM, under this
// parent, can load; no policy, no dictionary-attack lockout.
TPM2B_PUBLIC SealedTemplate() {
  TPM2B_PUBLIC t = Template(TPM2_ALG_KEYEDHASH, TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                                    TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA);
  t.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  return t;
}

}  // namespace

std::string TpmTcti() {
  const char* named = std::getenv("PWPROTECT_TPM2_TCTI");
  return named != nullptr && named[0] != '\0' ? named : "device:/dev/tpmrm0";
}

struct TpmSession::State {
  const Api* api = nullptr;
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  SecureBytes sysMemory;  // holds the command and response buffers: wiped
  TSS2_SYS_CONTEXT* sys = nullptr;
  std::optional<TPM2_HANDLE> primary;  // transient, flushed by the destructor
  TPM2B_NAME primaryName{};

  ~State() {
    if (primary) api->flushContext(sys, *primary);
    if (sys != nullptr) api->finalize(sys);
    if (tcti != nullptr) api->tctiFinalize(&tcti);
  }

  // The storage parent made from the template, once per session.
  std::optional<ServiceError> EnsurePrimary() {
    if (primary) return std::nullopt;
    const TSS2L_SYS_AUTH_COMMAND auth = PasswordAuth();
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC inPublic = ParentTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION pcrs{};
    TPM2_HANDLE handle = 0;
    TPM2B_PUBLIC outPublic{};
    TPM2B_CREATION_DATA creationData{};
    TPM2B_DIGEST creationHash{};
    TPMT_TK_CREATION ticket{};
    TPM2B_NAME name{};
    TSS2L_SYS_AUTH_RESPONSE response{};
    const TSS2_RC rc = api->createPrimary(sys, TPM2_RH_OWNER, &auth, &sensitive, &inPublic,
                                          &outsideInfo, &pcrs, &handle, &outPublic, &creationData,
                                          &creationHash, &ticket, &name, &response);
    if (rc != TSS2_RC_SUCCESS) return CommandFailed(rc, "TPM2_CreatePrimary");
    primary = handle;
    primaryName = name;
    return std::nullopt;
  }

  // The name of the persistent parent, when the TPM has one.
  std::optional<TPM2B_NAME> PersistentName() {
    TPM2B_PUBLIC pub{};
    TPM2B_NAME name{};
    TPM2B_NAME qualified{};
    if (api->readPublic(sys, kPersistentParent, nullptr, &pub, &name, &qualified, nullptr) !=
        TSS2_RC_SUCCESS)
      return std::nullopt;
    return name;
  }
};

TpmSession::TpmSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TpmSession::~TpmSession() = default;

Result<std::unique_ptr<TpmSession>, ServiceError> TpmSession::Connect() {
  auto api = LoadApi();
  if (!api) return ServiceError{ServiceFailure::kTpmLibrariesMissing, 0, api.error()};
  auto state = std::make_unique<State>();
  state->api = api.value();
  const std::string tcti = TpmTcti();
  if (const TSS2_RC rc = state->api->tctiInitialize(tcti.c_str(), &state->tcti);
      rc != TSS2_RC_SUCCESS) {
    state->tcti = nullptr;
    return Unreachable("keine Verbindung (" + Hex32(rc) + ")");
  }
  const std::size_t size = state->api->getContextSize(0);
  state->sysMemory.resize(size);
  auto* sys = reinterpret_cast<TSS2_SYS_CONTEXT*>(state->sysMemory.data());
  TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
  if (const TSS2_RC rc = state->api->initialize(sys, size, state->tcti, &abi);
      rc != TSS2_RC_SUCCESS)
    return Unreachable("keine Verbindung (" + Hex32(rc) + ")");
  state->sys = sys;
  // A first command shows whether anything answers.
  TPM2B_DIGEST random{};
  if (const TSS2_RC rc = state->api->getRandom(sys, nullptr, 8, &random, nullptr);
      rc != TSS2_RC_SUCCESS)
    return CommandFailed(rc, "TPM2_GetRandom");
  return std::unique_ptr<TpmSession>(new TpmSession(std::move(state)));
}

Result<std::vector<std::uint8_t>, ServiceError> TpmSession::Seal(
    std::span<const std::uint8_t> key) {
  State& s = *state_;
  if (key.size() != kKeySize) return ServiceError{ServiceFailure::kSystem, EINVAL, "Schlüssel"};
  if (auto bad = s.EnsurePrimary()) return std::move(*bad);

  const TSS2L_SYS_AUTH_COMMAND auth = PasswordAuth();
  TPM2B_SENSITIVE_CREATE sensitive{};
  WipeOnExit<TPM2B_SENSITIVE_CREATE> wipeSensitive{sensitive};
  sensitive.sensitive.data.size = kKeySize;
  std::memcpy(sensitive.sensitive.data.buffer, key.data(), kKeySize);
  const TPM2B_PUBLIC inPublic = SealedTemplate();
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PRIVATE outPrivate{};
  TPM2B_PUBLIC outPublic{};
  TPM2B_CREATION_DATA creationData{};
  TPM2B_DIGEST creationHash{};
  TPMT_TK_CREATION ticket{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  if (const TSS2_RC rc =
          s.api->create(s.sys, *s.primary, &auth, &sensitive, &inPublic, &outsideInfo, &pcrs,
                        &outPrivate, &outPublic, &creationData, &creationHash, &ticket, &response);
      rc != TSS2_RC_SUCCESS)
    return CommandFailed(rc, "TPM2_Create");

  const auto persistent = s.PersistentName();
  const bool underPersistent = persistent && SameName(*persistent, s.primaryName);
  auto file = WriteSealedKeyFile(
      s.api->mu, {underPersistent ? kPersistentParent : 0, s.primaryName, outPublic, outPrivate});
  if (!file || file->size() > kMaxSealedKeyFile)
    return ServiceError{ServiceFailure::kSystem, EOVERFLOW, "versiegelter Schlüssel zu groß"};
  return std::move(*file);
}

Result<SecureBytes, ServiceError> TpmSession::Unseal(std::span<const std::uint8_t> file,
                                                     const std::string& path) {
  State& s = *state_;
  const ServiceError malformed{ServiceFailure::kUnsafeStore, 0,
                               path + " ist kein gültiger versiegelter Schlüssel"};
  auto parsed = ParseSealedKeyFile(s.api->mu, file);
  if (!parsed) return malformed;

  const ServiceError notHere{ServiceFailure::kNotUnsealed, 0, path};
  TPM2_HANDLE parent = 0;
  if (parsed->hint == kPersistentParent) {
    if (auto name = s.PersistentName(); name && SameName(*name, parsed->parentName))
      parent = kPersistentParent;
  }
  if (parent == 0) {
    if (auto bad = s.EnsurePrimary()) return std::move(*bad);
    if (!SameName(s.primaryName, parsed->parentName)) return notHere;
    parent = *s.primary;
  }

  const TSS2L_SYS_AUTH_COMMAND auth = PasswordAuth();
  TPM2_HANDLE object = 0;
  TPM2B_NAME objectName{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  if (const TSS2_RC rc = s.api->load(s.sys, parent, &auth, &parsed->objectPrivate,
                                     &parsed->objectPublic, &object, &objectName, &response);
      rc != TSS2_RC_SUCCESS) {
    if ((rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER) return CommandFailed(rc, "TPM2_Load");
    return notHere;
  }
  TPM2B_SENSITIVE_DATA out{};
  WipeOnExit<TPM2B_SENSITIVE_DATA> wipeOut{out};
  const TSS2_RC rc = s.api->unseal(s.sys, object, &auth, &out, &response);
  s.api->flushContext(s.sys, object);
  if (rc != TSS2_RC_SUCCESS) return CommandFailed(rc, "TPM2_Unseal");
  if (out.size != kKeySize) return malformed;
  return SecureBytes(out.buffer, out.buffer + kKeySize);
}
