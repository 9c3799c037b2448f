#include "service_environment_posix.h"

#include <sys/auxv.h>

#include <cstdlib>

namespace {

// A setting as the environment holds it; unset stays unset, empty stays
// empty (the readers judge what an empty one means).
std::optional<std::string> Setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool SecureExecution() { return getauxval(AT_SECURE) != 0; }

ServiceEnvironment ReadServiceEnvironment() {
  ServiceEnvironment env;
  // The settings are passed over, not refused: su, sudo and login always
  // set HOME, so a refusal would stop every privileged host.
  if (SecureExecution()) return env;
  env.credentialsDirectory = Setting("CREDENTIALS_DIRECTORY");
  env.xdgDataHome = Setting("XDG_DATA_HOME");
  env.home = Setting("HOME");
  env.stateDirectory = Setting("STATE_DIRECTORY");
  // An empty PWPROTECT_TPM2_TCTI names nothing: the kernel's resource
  // manager serves, as when it is unset.
  if (auto tcti = Setting("PWPROTECT_TPM2_TCTI"); tcti && !tcti->empty()) env.tpm.tcti = *tcti;
  env.tpm.tssLog = Setting("TSS2_LOG");
  return env;
}
