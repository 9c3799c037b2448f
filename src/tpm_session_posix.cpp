#include "tpm_session_posix.h"

#include <cstdlib>
#include <cstring>

#include "secure_memory.h"
#include "tpm_connection_posix.h"

namespace {

constexpr std::size_t kKeySize = 64;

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

// ESYS encrypts a command's first parameter and decrypts a response's in
// buffers on its own stack, and leaves them there: after an exchange that
// carried the key, the stack below the caller's frame, where ESYS ran, is
// wiped. 64 KiB is far more than ESYS and libcrypto use for it.
[[gnu::noinline]] void WipeStackBelow() {
  volatile std::uint8_t area[64 * 1024];
  SecureWipe(const_cast<std::uint8_t*>(area), sizeof area);
}

// The sealed object: a keyed-hash object that only this TPM, under this
// parent, can load; no policy, no dictionary-attack lockout.
TPM2B_PUBLIC SealedTemplate() {
  TPM2B_PUBLIC t = ObjectTemplate(TPM2_ALG_KEYEDHASH,
                                  TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                      TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA);
  t.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  return t;
}

}  // namespace

TpmSession::TpmSession(std::unique_ptr<TpmConnection> connection)
    : state_(std::move(connection)) {}
TpmSession::~TpmSession() = default;

Result<std::unique_ptr<TpmSession>, ServiceError> TpmSession::Connect(const TpmSettings& settings) {
  auto connection = ConnectTpm(settings);
  if (!connection) return std::move(connection).error();
  return std::unique_ptr<TpmSession>(new TpmSession(std::move(connection).value()));
}

Result<std::vector<std::uint8_t>, ServiceError> TpmSession::Seal(
    std::span<const std::uint8_t> key) {
  TpmConnection& s = *state_;
  // Only a bug hands over a key of another size.
  if (key.size() != kKeySize) std::abort();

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
    return ServiceError{
        ServiceFailure::kTpmAnswerUnusable, 0,
        {DetailKind::kSealedFileTooLarge, {}, "TPM2_Create", 0,
         static_cast<long long>(kMaxSealedKeyFile)}};
  return std::move(*file);
}

Result<SecureBytes, ServiceError> TpmSession::Unseal(std::span<const std::uint8_t> file,
                                                     const std::string& path) {
  TpmConnection& s = *state_;
  const ServiceError malformed{ServiceFailure::kUnsafeStore, 0,
                               {DetailKind::kNotSealedKey, path}};
  auto parsed = ParseSealedKeyFile(s.api->mu, file);
  if (!parsed) return malformed;

  if (s.broken) return *s.broken;
  // Only a parent of another name, or an object the TPM refuses for what it
  // is under the proved parent, means the key does not belong to this TPM.
  const ServiceError notHere{ServiceFailure::kNotUnsealed, 0, {DetailKind::kPath, path}};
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
