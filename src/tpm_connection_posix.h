#pragma once
// The connection behind TpmSession (tpm_session_posix.h): the TSS2 contexts,
// every exchange within the watchdog's limit, our storage parent with the
// HMAC session salted to it that proves it, and room made in a full TPM.
// Sealing and unsealing (tpm_session_posix.cpp) run their commands through it.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "failure.h"
#include "result.h"
#include "service_environment_posix.h"
#include "tpm_library_posix.h"
#include "tpm_watchdog_posix.h"

/// Whether a response code comes from the TCTI layer: the TPM went away.
inline bool FromTcti(TSS2_RC rc) { return (rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER; }

/// Whether the TPM lacks room for another object or session.
bool Full(TSS2_RC rc);

/// Whether two names are the same.
bool SameName(const TPM2B_NAME& a, const TPM2B_NAME& b);

/// A public template with SHA-256 names, an empty auth policy and an empty
/// unique field.
TPM2B_PUBLIC ObjectTemplate(TPMI_ALG_PUBLIC type, TPMA_OBJECT attributes);

// Our storage parent and the session that proves it. The session is salted
// to the parent's public key, as CreatePrimary returned it or as the name a
// sealed key file recorded confirms: only the TPM that holds the matching
// private key can derive the session's key, and every HMAC of the session
// covers the names of the objects at the command's handles. So a command
// on a handle where another client put an object of its own fails, and the
// parameters the session encrypts cross the bus only encrypted.
struct TpmParent {
  ESYS_TR object = ESYS_TR_NONE;
  bool persistent = false;  // kPersistentParent, not ours to flush
  TPM2B_NAME name{};
  ESYS_TR session = ESYS_TR_NONE;
};

struct TpmConnection {
  TpmConnection(const TpmApi* a, std::string tctiNamed) : api(a), tctiName(std::move(tctiNamed)) {}
  const TpmApi* api;
  std::string tctiName;  // as refusals name it
  TpmWatchdog watchdog;  // made before the TCTI, whose sockets it may shut
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  std::optional<TpmParent> parent;  // flushed by the destructor
  // Set when the connection is lost or timed out: every later call fails
  // with it, and nothing more is sent.
  std::optional<ServiceError> broken;
  bool roomMade = false;  // the transient objects were flushed once
  int lastErrno = 0;      // the system's last error after the last failed exchange

  ~TpmConnection();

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
  ServiceError Failed(TSS2_RC rc, const char* command) const;

  // Whether a command failed in the libraries, not in the TPM, for want of
  // memory: ESYS says so, or answers a failed allocation in its session
  // cryptography with another of its codes (a general failure, a response
  // it calls malformed), the system's last error then being ENOMEM. The TPM
  // refused nothing, and saying so would send the reader to the TPM.
  bool OutOfMemory(TSS2_RC rc) const;

  // ESYS forgets the object, which the TPM may still hold.
  void Forget(ESYS_TR& object);

  // Flushes a transient object or session of ours; ESYS forgets it either way.
  void Flush(ESYS_TR& object);

  void DropParent();

  // A TPM with no resource manager in front of it (/dev/tpm0, a simulator)
  // keeps the objects and sessions of a run that was killed before it could
  // flush them, and has room for only a few. When it is full, every
  // transient object and session is flushed, once per run: the caller holds
  // the store's TPM lock, so no run of ours uses one. Our own parent and
  // session go too. Returns whether to try again.
  bool MakeRoom();

  // The persistent parent, when the TPM has one whose public area has this
  // name: ESYS salts to the public area it read, so the area is checked
  // against the name, not only the name the TPM answered with.
  std::optional<ESYS_TR> Persistent(const TPM2B_NAME& expected);

  // The session that proves parent, salted to its public area.
  TSS2_RC StartSession(TpmParent& p);

  // The storage parent made from the template; ESYS names it from the
  // public area the TPM returned.
  TSS2_RC MakePrimary();

  // The parent for a file recorded under expected with hint (none when
  // sealing), with the session that proves it. The persistent one serves
  // when it has the recorded name; else the transient one, made once per
  // run, whose name the caller compares with the file's.
  Result<TpmParent*, ServiceError> ParentFor(const TPM2B_NAME* expected, std::uint32_t hint);

  // Sets the session's attributes for the next command: kept after it, and
  // the command's first parameter, the response's, or neither encrypted.
  void UseSession(ESYS_TR session, TPMA_SESSION encrypted);

  // Whether the persistent parent is the key of this name.
  bool PersistentIs(const TPM2B_NAME& name);
};

/// Loads the libraries and connects through settings.tcti:
/// kTpmLibrariesMissing naming what is missing and the Debian packages that
/// bring it, or kTpmUnreachable naming the TCTI.
Result<std::unique_ptr<TpmConnection>, ServiceError> ConnectTpm(const TpmSettings& settings);
