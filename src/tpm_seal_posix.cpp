#include "tpm_seal_posix.h"

#include <dlfcn.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tpm_watchdog_posix.h"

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
  decltype(&Tss2_Sys_GetCapability) getCapability;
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

// The libraries' log setting: none unless the user asks for one, and never
// above warnings, whatever TSS2_LOG says. From "debug" on they print the
// command and response buffers, and the response to TPM2_Unseal is the key.
// The setting is a list of module+level, e.g. "all+trace,tcti+debug".
std::string CappedTssLog(const char* asked) {
  std::string capped;
  const std::string text = asked != nullptr ? asked : "";
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(begin, end - begin);
    begin = end + 1;
    const std::size_t plus = entry.find('+');
    if (plus == std::string::npos) continue;
    std::string level = entry.substr(plus + 1);
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (level != "none" && level != "error") level = "warning";
    if (!capped.empty()) capped += ',';
    capped += entry.substr(0, plus + 1) + level;
  }
  return capped.empty() ? "all+none" : capped;
}

bool LacksResource(std::string_view loaderError) {
  for (const int code : {ENOMEM, EMFILE, ENFILE})
    if (loaderError.ends_with(std::strerror(code))) return true;
  return loaderError.find("failed to map segment") != std::string_view::npos ||
         loaderError.find("cannot map zero-fill pages") != std::string_view::npos;
}

// Loads one library and binds its functions; the first library or function
// that is not there is written to missing.
class Binder {
 public:
  // What the loader said when the process lacked a resource to load.
  static inline std::string unloadable;

  Binder(const Library& library, std::string& missing)
      : library_(library),
        handle_(dlopen(library.file, RTLD_NOW | RTLD_LOCAL)),
        missing_(missing) {
    if (handle_ == nullptr && missing_.empty()) missing_ = library.file;
    // Where the loader could not map a library (a small address-space
    // limit) or open one (a full descriptor table), installing packages
    // would not help.
    const char* why = handle_ == nullptr ? dlerror() : nullptr;
    if (why != nullptr && unloadable.empty() && LacksResource(why)) unloadable = why;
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
    // The libraries log to stderr, where a refusal is reported in one German
    // line; they read the setting when they are loaded.
    setenv("TSS2_LOG", CappedTssLog(std::getenv("TSS2_LOG")).c_str(), 1);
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
    sys.Bind("Tss2_Sys_GetCapability", api.getCapability);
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

bool FromTcti(TSS2_RC rc) { return (rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER; }

// Whether the TPM refused the object given to TPM2_Load for what it is:
// its private part fails the integrity check under this parent (it was made
// by another TPM, or altered), or a parameter of it is not one this TPM
// takes. These are format-one codes that name a parameter; the same file
// gets the same answer every time. Everything else (a warning such as
// TPM_RC_OBJECT_MEMORY or TPM_RC_RETRY, a TPM that is not started, a handle
// or session fault, a TCTI or TSS fault) passes.
bool ObjectRefused(TSS2_RC rc) {
  return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0 &&
         (rc & TPM2_RC_P) != 0;
}

// A failed command, as a passing refusal: the TCTI layer means the TPM went
// away; anything else is the TPM's own answer, with its code.
ServiceError CommandFailed(TSS2_RC rc, const char* command) {
  if (FromTcti(rc)) return Unreachable(std::string(command) + " ohne Antwort (" + Hex32(rc) + ")");
  return {ServiceFailure::kTpmRefused, static_cast<int>(rc), command};
}

ServiceError TimedOut(const char* what) {
  return Unreachable(std::string(what) + " ohne Antwort nach " +
                     std::to_string(TpmWatchdog::kLimit.count()) + " Sekunden");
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
  explicit State(const Api* a) : api(a) {}
  const Api* api;
  TpmWatchdog watchdog;  // made before the TCTI, whose sockets it may shut
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  SecureBytes sysMemory;  // holds the command and response buffers: wiped
  TSS2_SYS_CONTEXT* sys = nullptr;
  std::optional<TPM2_HANDLE> primary;  // transient, flushed by the destructor
  TPM2B_NAME primaryName{};
  // Set when the connection is lost or timed out: every later call fails
  // with it, and nothing more is sent.
  std::optional<ServiceError> broken;
  bool roomMade = false;  // the transient objects were flushed once

  ~State() {
    if (primary && !broken)
      Exchange("TPM2_FlushContext", [&] { return api->flushContext(sys, *primary); });
    if (sys != nullptr) api->finalize(sys);
    if (tcti != nullptr) api->tctiFinalize(&tcti);
  }

  // One exchange with the TPM, within the watchdog's limit.
  template <class Call>
  TSS2_RC Exchange(const char* command, Call&& call) {
    const TSS2_RC rc = watchdog.Watch(std::forward<Call>(call));
    if (watchdog.expired() || FromTcti(rc)) broken = Failed(rc, command);
    return rc;
  }

  // The refusal for a command that failed.
  ServiceError Failed(TSS2_RC rc, const char* command) const {
    if (watchdog.expired()) return TimedOut(command);
    return CommandFailed(rc, command);
  }

  // A TPM with no resource manager in front of it (/dev/tpm0, a simulator)
  // keeps the objects of a run that was killed before it could flush them,
  // and has room for only a few. When it is full, every transient object is
  // flushed, once per run: the caller holds the store's TPM lock, so no run
  // of ours uses one. Our own parent goes too. Returns whether to try again.
  bool MakeRoom() {
    if (roomMade || broken) return false;
    roomMade = true;
    for (int round = 0; round < 8; ++round) {
      TPMI_YES_NO more = TPM2_NO;
      TPMS_CAPABILITY_DATA data{};
      if (Exchange("TPM2_GetCapability", [&] {
            return api->getCapability(sys, nullptr, TPM2_CAP_HANDLES, TPM2_TRANSIENT_FIRST,
                                      TPM2_MAX_CAP_HANDLES, &more, &data, nullptr);
          }) != TSS2_RC_SUCCESS)
        break;
      const TPML_HANDLE& handles = data.data.handles;
      for (std::uint32_t i = 0; i < handles.count && i < TPM2_MAX_CAP_HANDLES; ++i)
        Exchange("TPM2_FlushContext", [&] { return api->flushContext(sys, handles.handle[i]); });
      if (more != TPM2_YES || handles.count == 0) break;
    }
    primary.reset();
    return !broken;
  }

  // The storage parent made from the template, once per session.
  std::optional<ServiceError> EnsurePrimary() {
    if (broken) return broken;
    if (primary) return std::nullopt;
    const TSS2L_SYS_AUTH_COMMAND auth = PasswordAuth();
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC inPublic = ParentTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION pcrs{};
    TPM2_HANDLE handle = 0;
    TPM2B_NAME name{};
    const auto create = [&] {
      TPM2B_PUBLIC outPublic{};
      TPM2B_CREATION_DATA creationData{};
      TPM2B_DIGEST creationHash{};
      TPMT_TK_CREATION ticket{};
      TSS2L_SYS_AUTH_RESPONSE response{};
      return Exchange("TPM2_CreatePrimary", [&] {
        return api->createPrimary(sys, TPM2_RH_OWNER, &auth, &sensitive, &inPublic, &outsideInfo,
                                  &pcrs, &handle, &outPublic, &creationData, &creationHash, &ticket,
                                  &name, &response);
      });
    };
    TSS2_RC rc = create();
    if (rc == TPM2_RC_OBJECT_MEMORY && MakeRoom()) rc = create();
    if (rc != TSS2_RC_SUCCESS) return Failed(rc, "TPM2_CreatePrimary");
    primary = handle;
    primaryName = name;
    return std::nullopt;
  }

  // The name of the persistent parent, when the TPM has one.
  std::optional<TPM2B_NAME> PersistentName() {
    TPM2B_PUBLIC pub{};
    TPM2B_NAME name{};
    TPM2B_NAME qualified{};
    if (broken || Exchange("TPM2_ReadPublic", [&] {
                    return api->readPublic(sys, kPersistentParent, nullptr, &pub, &name, &qualified,
                                           nullptr);
                  }) != TSS2_RC_SUCCESS)
      return std::nullopt;
    return name;
  }
};

TpmSession::TpmSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TpmSession::~TpmSession() = default;

Result<std::unique_ptr<TpmSession>, ServiceError> TpmSession::Connect() {
  auto api = LoadApi();
  if (!api && !Binder::unloadable.empty())
    return ServiceError{
        ServiceFailure::kNoResource, 0,
        "die TPM-Bibliotheken lassen sich nicht laden (" + Binder::unloadable + ")"};
  if (!api) return ServiceError{ServiceFailure::kTpmLibrariesMissing, 0, api.error()};
  auto state = std::make_unique<State>(api.value());
  if (auto failed = state->watchdog.Start()) return std::move(*failed);
  const std::string tcti = TpmTcti();
  if (const TSS2_RC rc = state->watchdog.Watch(
          [&] { return state->api->tctiInitialize(tcti.c_str(), &state->tcti); });
      rc != TSS2_RC_SUCCESS) {
    state->tcti = nullptr;
    if (state->watchdog.expired()) return TimedOut("Verbindungsaufbau");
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
  if (const TSS2_RC rc =
          state->Exchange("TPM2_GetRandom",
                          [&] { return state->api->getRandom(sys, nullptr, 8, &random, nullptr); });
      rc != TSS2_RC_SUCCESS)
    return state->Failed(rc, "TPM2_GetRandom");
  return std::unique_ptr<TpmSession>(new TpmSession(std::move(state)));
}

Result<std::vector<std::uint8_t>, ServiceError> TpmSession::Seal(
    std::span<const std::uint8_t> key) {
  State& s = *state_;
  if (key.size() != kKeySize) return ServiceError{ServiceFailure::kSystem, EINVAL, "Schlüssel"};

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
  TSS2_RC rc = TSS2_RC_SUCCESS;
  // TPM2_Create needs an object slot for a moment: a full TPM gets room
  // once, and the parent is made again after it.
  for (bool again = true; again;) {
    if (auto bad = s.EnsurePrimary()) return std::move(*bad);
    TPM2B_CREATION_DATA creationData{};
    TPM2B_DIGEST creationHash{};
    TPMT_TK_CREATION ticket{};
    TSS2L_SYS_AUTH_RESPONSE response{};
    rc = s.Exchange("TPM2_Create", [&] {
      return s.api->create(s.sys, *s.primary, &auth, &sensitive, &inPublic, &outsideInfo, &pcrs,
                           &outPrivate, &outPublic, &creationData, &creationHash, &ticket,
                           &response);
    });
    again = rc == TPM2_RC_OBJECT_MEMORY && s.MakeRoom();
  }
  if (rc != TSS2_RC_SUCCESS) return s.Failed(rc, "TPM2_Create");

  const auto persistent = s.PersistentName();
  if (s.broken) return *s.broken;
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

  if (s.broken) return *s.broken;
  // Only a parent of another name, or an object the TPM refuses for what it
  // is, means the key does not belong to this TPM.
  const ServiceError notHere{ServiceFailure::kNotUnsealed, 0, path};
  const bool underPersistent = [&] {
    if (parsed->hint != kPersistentParent) return false;
    const auto name = s.PersistentName();
    return name && SameName(*name, parsed->parentName);
  }();
  const TSS2L_SYS_AUTH_COMMAND auth = PasswordAuth();
  TPM2_HANDLE object = 0;
  TSS2L_SYS_AUTH_RESPONSE response{};
  TSS2_RC rc = TSS2_RC_SUCCESS;
  for (bool again = true; again;) {
    TPM2_HANDLE parent = kPersistentParent;
    if (!underPersistent) {
      if (auto bad = s.EnsurePrimary()) return std::move(*bad);
      if (!SameName(s.primaryName, parsed->parentName)) return notHere;
      parent = *s.primary;
    }
    TPM2B_NAME objectName{};
    rc = s.Exchange("TPM2_Load", [&] {
      return s.api->load(s.sys, parent, &auth, &parsed->objectPrivate, &parsed->objectPublic,
                         &object, &objectName, &response);
    });
    // A full TPM gets room once; the parent is made again after it.
    again = rc == TPM2_RC_OBJECT_MEMORY && s.MakeRoom();
  }
  if (rc != TSS2_RC_SUCCESS) return ObjectRefused(rc) ? notHere : s.Failed(rc, "TPM2_Load");

  TPM2B_SENSITIVE_DATA out{};
  WipeOnExit<TPM2B_SENSITIVE_DATA> wipeOut{out};
  rc = s.Exchange("TPM2_Unseal",
                  [&] { return s.api->unseal(s.sys, object, &auth, &out, &response); });
  if (!s.broken)
    s.Exchange("TPM2_FlushContext", [&] { return s.api->flushContext(s.sys, object); });
  if (rc != TSS2_RC_SUCCESS) return s.Failed(rc, "TPM2_Unseal");
  if (out.size != kKeySize) return malformed;
  return SecureBytes(out.buffer, out.buffer + kKeySize);
}
