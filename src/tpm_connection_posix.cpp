#include "tpm_connection_posix.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "crypto.h"
#include "secure_memory.h"

namespace {

ServiceError Unreachable(DetailPart why, const std::string& tcti) {
  return {ServiceFailure::kTpmUnreachable, 0,
          Detail(std::move(why)).Then({DetailKind::kOverTcti, {}, tcti})};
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

// A failed command, as a passing refusal: the TCTI layer means the TPM went
// away; anything else is the TPM's own answer, with its code.
ServiceError CommandFailed(TSS2_RC rc, const char* command, const std::string& tcti) {
  if (FromTcti(rc)) return Unreachable({DetailKind::kNoAnswer, {}, command, rc}, tcti);
  if (ProofFailed(rc))
    return {ServiceFailure::kTpmRefused, static_cast<int>(rc),
            {DetailKind::kForeignObject, {}, command}};
  return {ServiceFailure::kTpmRefused, static_cast<int>(rc), {DetailKind::kCommand, {}, command}};
}

// A command, or the connection when command is null, that the watchdog cut
// short.
ServiceError TimedOut(const char* command, const std::string& tcti) {
  const long long seconds = TpmWatchdog::kLimit.count();
  if (command == nullptr)
    return Unreachable({DetailKind::kConnectNoAnswer, {}, {}, 0, seconds}, tcti);
  return Unreachable({DetailKind::kNoAnswerAfter, {}, command, 0, seconds}, tcti);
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

// The standard storage root key template: ECC NIST P-256 under the owner
// hierarchy; the empty unique field makes every run derive the same key from
// the owner seed.
TPM2B_PUBLIC ParentTemplate() {
  TPM2B_PUBLIC t = ObjectTemplate(
      TPM2_ALG_ECC, TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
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

}  // namespace

bool Full(TSS2_RC rc) {
  return rc == TPM2_RC_OBJECT_MEMORY || rc == TPM2_RC_SESSION_MEMORY ||
         rc == TPM2_RC_OBJECT_HANDLES || rc == TPM2_RC_SESSION_HANDLES;
}

bool SameName(const TPM2B_NAME& a, const TPM2B_NAME& b) {
  return a.size == b.size && a.size <= sizeof a.name && std::memcmp(a.name, b.name, a.size) == 0;
}

TPM2B_PUBLIC ObjectTemplate(TPMI_ALG_PUBLIC type, TPMA_OBJECT attributes) {
  TPM2B_PUBLIC t{};
  t.publicArea.type = type;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = attributes;
  return t;
}

TpmConnection::~TpmConnection() {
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

ServiceError TpmConnection::Failed(TSS2_RC rc, const char* command) const {
  if (watchdog.expired()) return TimedOut(command, tctiName);
  if (OutOfMemory(rc)) return {ServiceFailure::kNoResource, ENOMEM, {DetailKind::kCommand, {}, command}};
  return CommandFailed(rc, command, tctiName);
}

bool TpmConnection::OutOfMemory(TSS2_RC rc) const {
  if ((rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER || FromTcti(rc)) return false;
  const TSS2_RC base = rc & ~TSS2_RC_LAYER_MASK;
  return base == TSS2_BASE_RC_MEMORY || lastErrno == ENOMEM;
}

void TpmConnection::Forget(ESYS_TR& object) {
  if (object != ESYS_TR_NONE) api->close(esys, &object);
  object = ESYS_TR_NONE;
}

void TpmConnection::Flush(ESYS_TR& object) {
  if (object == ESYS_TR_NONE) return;
  if (!broken && Exchange("TPM2_FlushContext", [&] {
        return api->flushContext(esys, object);
      }) == TSS2_RC_SUCCESS) {
    object = ESYS_TR_NONE;
    return;
  }
  Forget(object);
}

void TpmConnection::DropParent() {
  if (!parent) return;
  Flush(parent->session);
  if (parent->persistent)
    Forget(parent->object);
  else
    Flush(parent->object);
  parent.reset();
}

bool TpmConnection::MakeRoom() {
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

std::optional<ESYS_TR> TpmConnection::Persistent(const TPM2B_NAME& expected) {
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

TSS2_RC TpmConnection::StartSession(TpmParent& p) {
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

TSS2_RC TpmConnection::MakePrimary() {
  TpmParent p;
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

Result<TpmParent*, ServiceError> TpmConnection::ParentFor(const TPM2B_NAME* expected, std::uint32_t hint) {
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
      parent = TpmParent{*persistent, true, *expected, ESYS_TR_NONE};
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

void TpmConnection::UseSession(ESYS_TR session, TPMA_SESSION encrypted) {
  api->setAttributes(esys, session, TPMA_SESSION_CONTINUESESSION | encrypted, 0xFF);
}

bool TpmConnection::PersistentIs(const TPM2B_NAME& name) {
  auto object = Persistent(name);
  if (!object) return false;
  Forget(*object);
  return true;
}

namespace {

// Making the TCTI or the ESYS context fails with the layer's memory code,
// or with a general code while errno says ENOMEM, when the process has no
// room left: that is the process's shortage, not a TPM that is not there,
// and the reader must be sent to the limit, not to the TPM.
bool NoMemoryToConnect(TSS2_RC rc, int error) {
  return (rc & ~TSS2_RC_LAYER_MASK) == TSS2_BASE_RC_MEMORY || error == ENOMEM;
}

ServiceError NoMemoryToConnect() {
  return {ServiceFailure::kNoResource, ENOMEM, {DetailKind::kForTpmConnection}};
}

}  // namespace

Result<std::unique_ptr<TpmConnection>, ServiceError> ConnectTpm(const TpmSettings& settings) {
  auto api = LoadTpmApi(settings.tssLog);
  if (!api) return std::move(api).error();
  auto state = std::make_unique<TpmConnection>(api.value(), settings.tcti);
  if (auto failed = state->watchdog.Start()) return std::move(*failed);
  const std::string& tcti = settings.tcti;
  if (auto unloadable = LoadTctiModule(tcti)) return std::move(*unloadable);
  int error = 0;
  if (const TSS2_RC rc = state->watchdog.Watch([&] {
        errno = 0;
        const TSS2_RC initialized = state->api->tctiInitialize(tcti.c_str(), &state->tcti);
        error = errno;
        return initialized;
      });
      rc != TSS2_RC_SUCCESS) {
    state->tcti = nullptr;
    if (state->watchdog.expired()) return TimedOut(nullptr, tcti);
    if (NoMemoryToConnect(rc, error)) return NoMemoryToConnect();
    return Unreachable({DetailKind::kNoConnection, {}, {}, rc}, tcti);
  }
  TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
  errno = 0;
  if (const TSS2_RC rc = state->api->initialize(&state->esys, state->tcti, &abi);
      rc != TSS2_RC_SUCCESS) {
    error = errno;
    state->esys = nullptr;
    if (NoMemoryToConnect(rc, error)) return NoMemoryToConnect();
    return Unreachable({DetailKind::kNoConnection, {}, {}, rc}, tcti);
  }
  // A first command shows whether anything answers.
  EsysOut<TPM2B_DIGEST> random(state->api);
  if (const TSS2_RC rc = state->Exchange("TPM2_GetRandom", [&] {
        return state->api->getRandom(state->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8,
                                     random.put());
      });
      rc != TSS2_RC_SUCCESS)
    return state->Failed(rc, "TPM2_GetRandom");
  return state;
}
