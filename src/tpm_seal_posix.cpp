#include "tpm_seal_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "crypto.h"
#include "secure_memory.h"
#include "tpm_library_posix.h"
#include "tpm_watchdog_posix.h"

namespace {

constexpr std::size_t kKeySize = 64;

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
// gets the same answer every time. The TPM checks a command's
// authorizations before it reads its parameters, so such an answer comes
// only after the session proved the parent. Everything else (a warning such
// as TPM_RC_OBJECT_MEMORY or TPM_RC_RETRY, a TPM that is not started, a
// handle or session fault, a TCTI or TSS fault) passes.
bool ObjectRefused(TSS2_RC rc) {
  return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0 &&
         (rc & TPM2_RC_P) != 0;
}

// Whether a session's proof failed: the TPM found the command's HMAC wrong
// (TPM_RC_BAD_AUTH for our objects, which have noDA, TPM_RC_AUTH_FAIL
// otherwise; for any session), or ESYS found the response's wrong. Every
// auth value of ours is empty, and the HMAC covers the names of the objects
// at the command's handles with a key only our parent's private key could
// derive from the salt: this is what an object another client put at our
// handle causes.
bool ProofFailed(TSS2_RC rc) {
  constexpr TSS2_RC kSessionBits = TPM2_RC_S | TPM2_RC_N_MASK;
  const TSS2_RC bare = rc & ~kSessionBits;
  return bare == TPM2_RC_BAD_AUTH || bare == TPM2_RC_AUTH_FAIL ||
         rc == TSS2_ESYS_RC_RSP_AUTH_FAILED;
}

// Whether the TPM lacks room for another object or session.
bool Full(TSS2_RC rc) {
  return rc == TPM2_RC_OBJECT_MEMORY || rc == TPM2_RC_SESSION_MEMORY ||
         rc == TPM2_RC_OBJECT_HANDLES || rc == TPM2_RC_SESSION_HANDLES;
}

// A failed command, as a passing refusal: the TCTI layer means the TPM went
// away; anything else is the TPM's own answer, with its code.
ServiceError CommandFailed(TSS2_RC rc, const char* command) {
  if (FromTcti(rc)) return Unreachable(std::string(command) + " ohne Antwort (" + Hex32(rc) + ")");
  if (ProofFailed(rc))
    return {ServiceFailure::kTpmRefused, static_cast<int>(rc),
            std::string(command) + ", ein fremdes Objekt am Handle"};
  return {ServiceFailure::kTpmRefused, static_cast<int>(rc), command};
}

ServiceError TimedOut(const char* what) {
  return Unreachable(std::string(what) + " ohne Antwort nach " +
                     std::to_string(TpmWatchdog::kLimit.count()) + " Sekunden");
}

bool SameName(const TPM2B_NAME& a, const TPM2B_NAME& b) {
  return a.size == b.size && a.size <= sizeof a.name && std::memcmp(a.name, b.name, a.size) == 0;
}

// The name of an object with this public area: its name algorithm, then
// the SHA-256 of the area as the TPM marshals it. Nothing for another
// algorithm, which none of our parents has.
std::optional<TPM2B_NAME> NameOf(const TpmApi& api, const TPMT_PUBLIC& area) {
  std::uint8_t marshalled[sizeof(TPMT_PUBLIC)];
  std::size_t size = 0;
  if (area.nameAlg != TPM2_ALG_SHA256 ||
      api.marshalPublicArea(&area, marshalled, sizeof marshalled, &size) != TSS2_RC_SUCCESS)
    return std::nullopt;
  TPM2B_NAME name{};
  name.size = 2 + kSha256Size;
  name.name[0] = TPM2_ALG_SHA256 >> 8;
  name.name[1] = TPM2_ALG_SHA256 & 0xFF;
  Sha256({marshalled, size}, name.name + 2);
  return name;
}

// ESYS encrypts a command's first parameter and decrypts a response's in
// buffers on its own stack, and leaves them there: after an exchange that
// carried the key, the stack below the caller's frame, where ESYS ran, is
// wiped. 64 KiB is far more than ESYS and libcrypto use for it.
[[gnu::noinline]] void WipeStackBelow() {
  volatile std::uint8_t area[64 * 1024];
  SecureWipe(const_cast<std::uint8_t*>(area), sizeof area);
}

// Memory ESYS hands out: wiped, since it may hold a key, and given back.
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

// Our storage parent and the session that proves it. The session is salted
// to the parent's public key, as CreatePrimary returned it or as the name a
// sealed key file recorded confirms: only the TPM that holds the matching
// private key can derive the session's key, and every HMAC of the session
// covers the names of the objects at the command's handles. So a command
// on a handle where another client put an object of its own fails, and the
// parameters the session encrypts cross the bus only encrypted.
struct Parent {
  ESYS_TR object = ESYS_TR_NONE;
  bool persistent = false;  // kPersistentParent, not ours to flush
  TPM2B_NAME name{};
  ESYS_TR session = ESYS_TR_NONE;
};

struct TpmSession::State {
  explicit State(const TpmApi* a) : api(a) {}
  const TpmApi* api;
  TpmWatchdog watchdog;  // made before the TCTI, whose sockets it may shut
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  std::optional<Parent> parent;  // flushed by the destructor
  // Set when the connection is lost or timed out: every later call fails
  // with it, and nothing more is sent.
  std::optional<ServiceError> broken;
  bool roomMade = false;  // the transient objects were flushed once
  int lastErrno = 0;      // the system's last error after the last failed exchange

  ~State() {
    DropParent();
    if (esys != nullptr) {
      // The system API's context holds the command and response buffers,
      // the key among them; ESYS made it of this size and only frees it.
      TSS2_SYS_CONTEXT* sys = nullptr;
      if (api->sysContext(esys, &sys) == TSS2_RC_SUCCESS && sys != nullptr)
        SecureWipe(sys, api->sysContextSize(0));
      api->finalize(&esys);
    }
    if (tcti != nullptr) api->tctiFinalize(&tcti);
  }

  // One exchange with the TPM, within the watchdog's limit.
  template <class Call>
  TSS2_RC Exchange(const char* command, Call&& call) {
    errno = 0;
    const TSS2_RC rc = watchdog.Watch(std::forward<Call>(call));
    // Kept from the last exchange that failed: a clean-up exchange after it
    // must not hide why it failed.
    if (rc != TSS2_RC_SUCCESS) lastErrno = errno;
    if (watchdog.expired() || FromTcti(rc)) broken = Failed(rc, command);
    return rc;
  }

  // The refusal for a command that failed.
  ServiceError Failed(TSS2_RC rc, const char* command) const {
    if (watchdog.expired()) return TimedOut(command);
    if (OutOfMemory(rc)) return {ServiceFailure::kNoResource, ENOMEM, command};
    return CommandFailed(rc, command);
  }

  // Whether a command failed in the libraries, not in the TPM, for want of
  // memory: ESYS says so, or answers a failed allocation in its session
  // cryptography with another of its codes (a general failure, a response
  // it calls malformed), the system's last error then being ENOMEM. The TPM
  // refused nothing, and saying so would send the reader to the TPM.
  bool OutOfMemory(TSS2_RC rc) const {
    if ((rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER || FromTcti(rc)) return false;
    const TSS2_RC base = rc & ~TSS2_RC_LAYER_MASK;
    return base == TSS2_BASE_RC_MEMORY || lastErrno == ENOMEM;
  }

  // ESYS forgets the object, which the TPM may still hold.
  void Forget(ESYS_TR& object) {
    if (object != ESYS_TR_NONE) api->close(esys, &object);
    object = ESYS_TR_NONE;
  }

  // Flushes a transient object or session of ours; ESYS forgets it either way.
  void Flush(ESYS_TR& object) {
    if (object == ESYS_TR_NONE) return;
    if (!broken && Exchange("TPM2_FlushContext", [&] {
          return api->flushContext(esys, object);
        }) == TSS2_RC_SUCCESS) {
      object = ESYS_TR_NONE;
      return;
    }
    Forget(object);
  }

  void DropParent() {
    if (!parent) return;
    Flush(parent->session);
    if (parent->persistent)
      Forget(parent->object);
    else
      Flush(parent->object);
    parent.reset();
  }

  // A TPM with no resource manager in front of it (/dev/tpm0, a simulator)
  // keeps the objects and sessions of a run that was killed before it could
  // flush them, and has room for only a few. When it is full, every
  // transient object and session is flushed, once per run: the caller holds
  // the store's TPM lock, so no run of ours uses one. Our own parent and
  // session go too. Returns whether to try again.
  bool MakeRoom() {
    if (roomMade || broken) return false;
    roomMade = true;
    TSS2_SYS_CONTEXT* sys = nullptr;
    if (api->sysContext(esys, &sys) != TSS2_RC_SUCCESS) return false;
    for (const TPM2_HANDLE first :
         {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST, TPM2_ACTIVE_SESSION_FIRST}) {
      for (int round = 0; round < 8; ++round) {
        TPMI_YES_NO more = TPM2_NO;
        TPMS_CAPABILITY_DATA data{};
        if (Exchange("TPM2_GetCapability", [&] {
              return api->getCapability(sys, nullptr, TPM2_CAP_HANDLES, first,
                                        TPM2_MAX_CAP_HANDLES, &more, &data, nullptr);
            }) != TSS2_RC_SUCCESS)
          break;
        const TPML_HANDLE& handles = data.data.handles;
        for (std::uint32_t i = 0; i < handles.count && i < TPM2_MAX_CAP_HANDLES; ++i)
          Exchange("TPM2_FlushContext", [&] { return api->flushHandle(sys, handles.handle[i]); });
        if (more != TPM2_YES || handles.count == 0) break;
      }
    }
    if (parent) {
      Forget(parent->session);
      Forget(parent->object);
      parent.reset();
    }
    return !broken;
  }

  // The persistent parent, when the TPM has one whose public area has this
  // name: ESYS salts to the public area it read, so the area is checked
  // against the name, not only the name the TPM answered with.
  std::optional<ESYS_TR> Persistent(const TPM2B_NAME& expected) {
    if (broken) return std::nullopt;
    TSS2_SYS_CONTEXT* sys = nullptr;
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA data{};
    // Asked first, so that a TPM without it is no ESYS error (which ESYS
    // would log).
    if (api->sysContext(esys, &sys) != TSS2_RC_SUCCESS ||
        Exchange("TPM2_GetCapability", [&] {
          return api->getCapability(sys, nullptr, TPM2_CAP_HANDLES, kPersistentParent, 1, &more,
                                    &data, nullptr);
        }) != TSS2_RC_SUCCESS ||
        data.data.handles.count != 1 || data.data.handles.handle[0] != kPersistentParent)
      return std::nullopt;
    ESYS_TR object = ESYS_TR_NONE;
    if (Exchange("TPM2_ReadPublic", [&] {
          return api->fromTpmPublic(esys, kPersistentParent, ESYS_TR_NONE, ESYS_TR_NONE,
                                    ESYS_TR_NONE, &object);
        }) != TSS2_RC_SUCCESS)
      return std::nullopt;
    // What ESYS holds of it: the handle, the name, the kind, the public area.
    std::uint8_t* held = nullptr;
    std::size_t size = 0;
    bool confirmed = false;
    if (api->serialize(esys, object, &held, &size) == TSS2_RC_SUCCESS) {
      std::size_t at = 4;
      TPM2B_NAME name{};
      TPM2B_PUBLIC pub{};
      if (api->mu.unmarshalName(held, size, &at, &name) == TSS2_RC_SUCCESS && (at += 4) <= size &&
          api->mu.unmarshalPublic(held, size, &at, &pub) == TSS2_RC_SUCCESS && at == size) {
        const auto computed = NameOf(*api, pub.publicArea);
        confirmed = computed && SameName(*computed, name) && SameName(name, expected);
      }
      api->free(held);
    }
    if (!confirmed) {
      Forget(object);
      return std::nullopt;
    }
    return object;
  }

  // The session that proves parent, salted to its public area.
  TSS2_RC StartSession(Parent& p) {
    const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_AES,
                                 .keyBits = {.aes = 128},
                                 .mode = {.aes = TPM2_ALG_CFB}};
    const TSS2_RC rc = Exchange("TPM2_StartAuthSession", [&] {
      return api->startAuthSession(esys, p.object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                   ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &symmetric,
                                   TPM2_ALG_SHA256, &p.session);
    });
    if (rc != TSS2_RC_SUCCESS) p.session = ESYS_TR_NONE;
    return rc;
  }

  // The storage parent made from the template; ESYS names it from the
  // public area the TPM returned.
  TSS2_RC MakePrimary() {
    Parent p;
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC inPublic = ParentTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION pcrs{};
    EsysOut<TPM2B_PUBLIC> outPublic(api);
    EsysOut<TPM2B_CREATION_DATA> creationData(api);
    EsysOut<TPM2B_DIGEST> creationHash(api);
    EsysOut<TPMT_TK_CREATION> ticket(api);
    TSS2_RC rc = Exchange("TPM2_CreatePrimary", [&] {
      return api->createPrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                ESYS_TR_NONE, &sensitive, &inPublic, &outsideInfo, &pcrs,
                                &p.object, outPublic.put(), creationData.put(),
                                creationHash.put(), ticket.put());
    });
    if (rc != TSS2_RC_SUCCESS) return rc;
    parent = p;
    EsysOut<TPM2B_NAME> name(api);
    rc = api->getName(esys, parent->object, name.put());
    if (rc == TSS2_RC_SUCCESS) parent->name = *name.get();
    return rc;
  }

  // The parent for a file recorded under expected with hint (none when
  // sealing), with the session that proves it. The persistent one serves
  // when it has the recorded name; else the transient one, made once per
  // run, whose name the caller compares with the file's.
  Result<Parent*, ServiceError> ParentFor(const TPM2B_NAME* expected, std::uint32_t hint) {
    if (broken) return *broken;
    if (parent && parent->session != ESYS_TR_NONE) {
      if (expected == nullptr ? !parent->persistent : SameName(parent->name, *expected))
        return &*parent;
      if (expected != nullptr && hint != kPersistentParent && !parent->persistent)
        return &*parent;
    }
    for (bool again = true;;) {
      DropParent();
      const char* command = "TPM2_CreatePrimary";
      TSS2_RC rc = TSS2_RC_SUCCESS;
      const auto persistent =
          expected != nullptr && hint == kPersistentParent ? Persistent(*expected) : std::nullopt;
      if (persistent)
        parent = Parent{*persistent, true, *expected, ESYS_TR_NONE};
      else
        rc = MakePrimary();
      if (rc == TSS2_RC_SUCCESS) {
        command = "TPM2_StartAuthSession";
        rc = StartSession(*parent);
      }
      if (rc == TSS2_RC_SUCCESS) return &*parent;
      if (broken) return *broken;
      // A full TPM gets room once.
      again = again && Full(rc) && MakeRoom();
      if (!again) {
        DropParent();
        return Failed(rc, command);
      }
    }
  }

  // Sets the session's attributes for the next command: kept after it, and
  // the command's first parameter, the response's, or neither encrypted.
  void UseSession(ESYS_TR session, TPMA_SESSION encrypted) {
    api->setAttributes(esys, session, TPMA_SESSION_CONTINUESESSION | encrypted, 0xFF);
  }

  // Whether the persistent parent is the key of this name.
  bool PersistentIs(const TPM2B_NAME& name) {
    auto object = Persistent(name);
    if (!object) return false;
    Forget(*object);
    return true;
  }
};

TpmSession::TpmSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TpmSession::~TpmSession() = default;

Result<std::unique_ptr<TpmSession>, ServiceError> TpmSession::Connect() {
  auto api = LoadTpmApi();
  if (!api && !TpmLibrariesUnloadable().empty())
    return ServiceError{
        ServiceFailure::kNoResource, 0,
        "die TPM-Bibliotheken lassen sich nicht laden (" + TpmLibrariesUnloadable() + ")"};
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
  TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
  if (const TSS2_RC rc = state->api->initialize(&state->esys, state->tcti, &abi);
      rc != TSS2_RC_SUCCESS) {
    state->esys = nullptr;
    return Unreachable("keine Verbindung (" + Hex32(rc) + ")");
  }
  // A first command shows whether anything answers.
  EsysOut<TPM2B_DIGEST> random(state->api);
  if (const TSS2_RC rc = state->Exchange("TPM2_GetRandom", [&] {
        return state->api->getRandom(state->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8,
                                     random.put());
      });
      rc != TSS2_RC_SUCCESS)
    return state->Failed(rc, "TPM2_GetRandom");
  return std::unique_ptr<TpmSession>(new TpmSession(std::move(state)));
}

Result<std::vector<std::uint8_t>, ServiceError> TpmSession::Seal(
    std::span<const std::uint8_t> key) {
  State& s = *state_;
  if (key.size() != kKeySize) return ServiceError{ServiceFailure::kSystem, EINVAL, "Schlüssel"};

  TPM2B_SENSITIVE_CREATE sensitive{};
  WipeOnExit<TPM2B_SENSITIVE_CREATE> wipeSensitive{sensitive};
  sensitive.sensitive.data.size = kKeySize;
  std::memcpy(sensitive.sensitive.data.buffer, key.data(), kKeySize);
  const TPM2B_PUBLIC inPublic = SealedTemplate();
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  EsysOut<TPM2B_PRIVATE> outPrivate(s.api);
  EsysOut<TPM2B_PUBLIC> outPublic(s.api);
  TSS2_RC rc = TSS2_RC_SUCCESS;
  // TPM2_Create needs an object slot for a moment: a full TPM gets room
  // once, and the parent is made again after it. The key travels encrypted
  // by the session (its first parameter).
  for (bool again = true; again;) {
    auto parent = s.ParentFor(nullptr, 0);
    if (!parent) return std::move(parent).error();
    const ESYS_TR object = parent.value()->object, session = parent.value()->session;
    s.UseSession(session, TPMA_SESSION_DECRYPT);
    EsysOut<TPM2B_CREATION_DATA> creationData(s.api);
    EsysOut<TPM2B_DIGEST> creationHash(s.api);
    EsysOut<TPMT_TK_CREATION> ticket(s.api);
    rc = s.Exchange("TPM2_Create", [&] {
      return s.api->create(s.esys, object, session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                           &inPublic, &outsideInfo, &pcrs, outPrivate.put(), outPublic.put(),
                           creationData.put(), creationHash.put(), ticket.put());
    });
    WipeStackBelow();
    again = Full(rc) && s.MakeRoom();
  }
  if (rc != TSS2_RC_SUCCESS) return s.Failed(rc, "TPM2_Create");

  const TPM2B_NAME parentName = s.parent->name;
  const bool underPersistent = s.PersistentIs(parentName);
  if (s.broken) return *s.broken;
  auto file = WriteSealedKeyFile(s.api->mu, {underPersistent ? kPersistentParent : 0, parentName,
                                             *outPublic.get(), *outPrivate.get()});
  // The parent goes: the file is unsealed next through a parent made and
  // proved anew, before the caller trusts it with the only copy of the key.
  s.DropParent();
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
  // is under the proved parent, means the key does not belong to this TPM.
  const ServiceError notHere{ServiceFailure::kNotUnsealed, 0, path};
  ESYS_TR object = ESYS_TR_NONE;
  ESYS_TR session = ESYS_TR_NONE;
  TSS2_RC rc = TSS2_RC_SUCCESS;
  for (bool again = true; again;) {
    auto parent = s.ParentFor(&parsed->parentName, parsed->hint);
    if (!parent) return std::move(parent).error();
    if (!SameName(parent.value()->name, parsed->parentName)) return notHere;
    const ESYS_TR parentObject = parent.value()->object;
    session = parent.value()->session;
    s.UseSession(session, 0);
    rc = s.Exchange("TPM2_Load", [&] {
      return s.api->load(s.esys, parentObject, session, ESYS_TR_NONE, ESYS_TR_NONE,
                         &parsed->objectPrivate, &parsed->objectPublic, &object);
    });
    // A full TPM gets room once; the parent is made again after it.
    again = Full(rc) && s.MakeRoom();
  }
  if (rc != TSS2_RC_SUCCESS) {
    object = ESYS_TR_NONE;
    return ObjectRefused(rc) ? notHere : s.Failed(rc, "TPM2_Load");
  }

  // The key comes back encrypted by the session (the response's first
  // parameter); the HMAC covers the loaded object's name.
  EsysOut<TPM2B_SENSITIVE_DATA> out(s.api);
  s.UseSession(session, TPMA_SESSION_ENCRYPT);
  rc = s.Exchange("TPM2_Unseal", [&] {
    return s.api->unseal(s.esys, object, session, ESYS_TR_NONE, ESYS_TR_NONE, out.put());
  });
  WipeStackBelow();
  s.Flush(object);
  if (rc != TSS2_RC_SUCCESS) return s.Failed(rc, "TPM2_Unseal");
  if (out.get() == nullptr || out.get()->size != kKeySize) return malformed;
  return SecureBytes(out.get()->buffer, out.get()->buffer + kKeySize);
}
