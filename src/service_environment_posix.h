#pragma once
// What a run of the service takes from the environment, read in one place:
// the programs read it when a run starts, the library when a context is
// opened, and nothing below reads the environment again. The TPM settings
// travel with the key store to where a sealed key is met.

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

/// Reads the settings above from the environment, once.
ServiceEnvironment ReadServiceEnvironment();
