// pwprotect-unseal: the program libpwprotect unseals a sealed key file
// through, so that the TSS2 libraries never load into the library's host
// (tpm_helper_posix.h says what it is given). It runs the programs' own
// unseal path in a process of its own: non-dumpable, the store's TPM Lock
// taken through descriptor 3, and answers the key or the refusal on stdout
// (unseal_answer.h), ending with 0 after a key and 2 after a refusal.
// Started any other way (at a terminal, without the store folder) it
// refuses with exit status 2 and prints its refusal line on stderr.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exception_policy.h"
#include "platform.h"
#include "sealed_key_file_posix.h"
#include "service_environment_posix.h"
#include "tpm_use_posix.h"
#include "unique_fd.h"
#include "unseal_answer.h"

namespace {

constexpr int kStoreFolderFd = 3;

// Whether the descriptors and arguments are the ones the library gives: the
// file and the answer never at a terminal (where the key would show), the
// store folder at descriptor 3, the two paths.
bool StartedByLibrary(int argc) {
  struct stat folder;
  return argc == 3 && !isatty(STDIN_FILENO) && !isatty(STDOUT_FILENO) &&
         fstat(kStoreFolderFd, &folder) == 0 && S_ISDIR(folder.st_mode);
}

// The sealed key file on stdin, or nothing when it is longer than one can
// be or cannot be read.
std::optional<std::vector<std::uint8_t>> ReadSealedFile() {
  std::vector<std::uint8_t> file(kMaxSealedKeyFile + 1);
  std::size_t have = 0;
  while (have < file.size()) {
    const ssize_t n = read(STDIN_FILENO, file.data() + have, file.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxSealedKeyFile) return std::nullopt;
  file.resize(have);
  return file;
}

// Whether a TCTI names a module by its path or the cmd TCTI (which runs a
// command): what the TCTI loader would load or run on a caller's word. The
// module's name is the text before the first ':'; "cmd" also reaches it by
// its library's names.
bool NamesModuleOrCommand(std::string_view tcti) {
  const std::string_view name = tcti.substr(0, tcti.find(':'));
  return name.find('/') != std::string_view::npos || name == "cmd" ||
         name.starts_with("libtss2-tcti-cmd.");
}

// In secure-execution mode (started set-ID, with file capabilities, or by a
// host with such ids) the environment is the starter's: a TCTI that would
// load a module of the starter's choosing or run a command is refused, and
// the rest of the environment is dropped before the TSS2 libraries can read
// it (ReadServiceEnvironment reads nothing there, so the kernel's resource
// manager serves).
std::optional<ServiceError> RefusedInSecureExecution() {
  if (!SecureExecution()) return std::nullopt;
  const char* tcti = std::getenv("PWPROTECT_TPM2_TCTI");
  std::optional<ServiceError> refused;
  if (tcti != nullptr && NamesModuleOrCommand(tcti))
    refused =
        ServiceError{ServiceFailure::kSystem, EPERM, {DetailKind::kTctiRefusedSecure, {}, tcti}};
  clearenv();
  return refused;
}

Result<SecureBytes, ServiceError> Unseal(const std::string& folder, const std::string& path) {
  if (auto refused = RefusedInSecureExecution()) return std::move(*refused);
  const ServiceError malformed{ServiceFailure::kUnsafeStore, 0, {DetailKind::kNotSealedKey, path}};
  const auto file = ReadSealedFile();
  // Refused before the TPM is reached, as the TPM path refuses it after.
  if (!file || !LooksSealed(*file)) return malformed;
  // The TPM, its connection and the store's Lock are gone before the answer
  // is written, so the library finds the helper's end right after it.
  TpmUse tpm(kStoreFolderFd, folder, TpmUse::Run::kReads, ReadServiceEnvironment().tpm);
  return tpm.Unseal(*file, path);
}

}  // namespace

int main(int argc, char** argv) {
  StartProcess();
  // Nothing of the starting process's but what the library gives.
  close_range(kStoreFolderFd + 1, ~0U, 0);
  if (!StartedByLibrary(argc))
    return FinishRun(ServiceError{ServiceFailure::kSystem, EBADF,
                                  {DetailKind::kNotStartedByLibrary}});
  const std::string folder = argv[1];
  const std::string path = argv[2];
  auto key = [&]() -> Result<SecureBytes, ServiceError> {
    try {
      return Unseal(folder, path);
    } catch (...) {
      if (auto refusal = ResourceRefusalOfCurrentException()) return std::move(*refusal);
      throw;  // any other exception is a fault, reported by the runtime
    }
  }();
  try {
    if (key) {
      const SecureBytes answer = KeyAnswer(key.value());
      return WriteAll(STDOUT_FILENO, answer) == 0 ? 0 : 1;
    }
    WriteAll(STDOUT_FILENO, RefusalAnswer(key.error()));
  } catch (const std::bad_alloc&) {
    // No answer: the library finds none and says so.
  }
  return 2;
}
