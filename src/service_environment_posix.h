#pragma once
// What a run of the service takes from the environment, read in one place:
// the programs read it when a run starts, the library when a context is
// opened, and nothing below reads the environment again. The TPM settings
// travel with the key store to where a sealed key is met.
//
// A process in secure-execution mode (AT_SECURE: set-user-ID, set-group-ID,
// file capabilities, or started with such ids by a host that has them) has
// the environment of whoever started it, not its own: nothing is read then.
// The store is the effective user's own (the home folder the user database
// names), and the TPM is reached through the kernel's resource manager
// without a log.

#include <optional>
#include <string>

/// How the TPM is reached: the TCTI (PWPROTECT_TPM2_TCTI, else the kernel's
/// resource manager) and the TSS2 libraries' log setting as the caller had it.
struct TpmSettings {
  std::string tcti = "device:/dev/tpmrm0";
  std::optional<std::string> tssLog;  // TSS2_LOG, unset when absent
};

/// The settings that choose where the keys are and how the TPM is reached;
/// each is empty when unset.
struct ServiceEnvironment {
  std::optional<std::string> credentialsDirectory;  // CREDENTIALS_DIRECTORY
  std::optional<std::string> xdgDataHome;           // XDG_DATA_HOME
  std::optional<std::string> home;                  // HOME
  std::optional<std::string> stateDirectory;        // STATE_DIRECTORY
  TpmSettings tpm;
};

/// Whether this process runs in secure-execution mode (getauxval(AT_SECURE)).
bool SecureExecution();

/// Reads the settings above from the environment, once; in secure-execution
/// mode reads none and leaves each at its default.
ServiceEnvironment ReadServiceEnvironment();
