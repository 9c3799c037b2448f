#pragma once
// The TPM as libpwprotect reaches it: through pwprotect-unseal, a program of
// its own, so that the TSS2 libraries (and the libcrypto, threads, watchdog
// and TSS2_LOG setting they bring) never enter the host's process. The
// helper runs the programs' own unseal path (tpm_use_programs_posix.cpp) and
// answers in the form of unseal_answer.h.
//
// What the helper gets, and nothing else of the host's:
//   stdin and stdout  one end of a socket pair: the sealed key file's bytes
//                     in, the answer out;
//   descriptor 3      the store folder, where the helper takes the store's
//                     TPM Lock;
//   argv[1], argv[2]  the store folder's and the key file's paths, for the
//                     refusal's detail only;
//   the environment   PWPROTECT_TPM2_TCTI and TSS2_LOG, from the context's
//                     TpmSettings;
//   stderr            /dev/null: the library prints nothing in its host.
// The helper is run only as the key store is read: every folder from "/"
// down to it passes the walk to the store (safe_walk_posix.h), and it is a
// regular file of root or the user that no one else may write (mode or ACL).
// One placed beside the library that fails this is not run; the ones
// installed below the libexec folder are judged the same way. It is started
// by the path the walk reached.
// The host's signal dispositions stay as they are (the socket is written with
// MSG_NOSIGNAL), the helper is started with posix_spawn (a fork would copy a
// threaded host's locks), and it is always reaped.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "failure.h"
#include "result.h"
#include "secure_buffer.h"
#include "service_environment_posix.h"

/// The helper program and the time it is given to answer.
class UnsealHelper {
 public:
  /// How long an unseal may take before the helper is killed: a little more
  /// than the helper's own limit for one TPM exchange (TpmWatchdog), so a
  /// TPM that stops answering is normally named by the helper itself.
  static constexpr std::chrono::milliseconds kLimit{6000};

  /// The installed helper: pwprotect-unseal in the folder of the loaded image
  /// that holds this code (the library's, or a test program's), else the
  /// one below the libexec folder where it lies from that folder as
  /// installed (<prefix>/libexec/pwprotect beside <prefix>/lib), else the
  /// one below the libexec folder the build was configured with; each taken
  /// only when the store's rules hold for it (above). When none is taken:
  /// kSystem with kHelperNotRun after the fault of the first refused, in
  /// that order; or with kHelperCannotStart (ENOENT) naming the second
  /// place when there is none.
  static Result<UnsealHelper, ServiceError> Installed();

  explicit UnsealHelper(std::string program, std::chrono::milliseconds limit = kLimit);

  const std::string& program() const { return program_; }

  /// The key in a sealed key file, unsealed by the helper. storeDir is the
  /// store folder (folder its path), path the key file's; both paths are
  /// only named in refusals. A refusal is the helper's (the programs' own
  /// refusal for that TPM and file), or: kSystem naming the helper when it
  /// cannot be started (code: why) or answered in no valid form (EPROTO);
  /// kNoResource when a descriptor or process cannot be had; kTpmUnreachable
  /// with kNoAnswerAfter when it did not answer within the limit, after which
  /// it is killed and reaped.
  Result<SecureBytes, ServiceError> Unseal(int storeDir, const std::string& folder,
                                           std::span<const std::uint8_t> file,
                                           const std::string& path, const TpmSettings& tpm) const;

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
};
