#include "tpm_library_posix.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>


namespace {

// The libraries, each with the Debian package that brings it. They are
// Suggests of the Debian package, so a refusal names the packages to install.
struct Library {
  const char* file;
  const char* package;
};
constexpr Library kTctiLoader{"libtss2-tctildr.so.0", "libtss2-tctildr0"};
constexpr Library kEnhancedApi{"libtss2-esys.so.0", "libtss2-esys-3.0.2-0"};
constexpr Library kSystemApi{"libtss2-sys.so.1", "libtss2-sys1"};
constexpr Library kMarshalling{"libtss2-mu.so.0", "libtss2-mu0"};

// What is missing, with the packages that bring the libraries.
Detail MissingLibrary(const std::string& what) {
  return {DetailKind::kLibraryMissing, what,
          std::string(kTctiLoader.package) + ", " + kEnhancedApi.package + ", " +
              kSystemApi.package + ", " + kMarshalling.package};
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

// What the loader said when the process lacked a resource to load a
// library.
std::string unloadable;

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
  Binder(const Library& library, std::string& missing)
      : library_(library), handle_(dlopen(library.file, RTLD_NOW | RTLD_LOCAL)), missing_(missing) {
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

}  // namespace

Result<const TpmApi*, ServiceError> LoadTpmApi(const std::optional<std::string>& tssLog) {
  static TpmApi api;
  static std::string missing;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // The libraries log to stderr, where the program reports its refusal in
    // one line of the user's language; they read the setting when they are
    // loaded.
    setenv("TSS2_LOG", CappedTssLog(tssLog ? tssLog->c_str() : nullptr).c_str(), 1);
    // In the order of their dependencies, so the one missing is the one
    // named: ESYS needs the system API, which needs the marshalling library.
    Binder mu(kMarshalling, missing);
    mu.Bind("Tss2_MU_TPM2B_NAME_Marshal", api.mu.marshalName);
    mu.Bind("Tss2_MU_TPM2B_NAME_Unmarshal", api.mu.unmarshalName);
    mu.Bind("Tss2_MU_TPM2B_PUBLIC_Marshal", api.mu.marshalPublic);
    mu.Bind("Tss2_MU_TPM2B_PUBLIC_Unmarshal", api.mu.unmarshalPublic);
    mu.Bind("Tss2_MU_TPM2B_PRIVATE_Marshal", api.mu.marshalPrivate);
    mu.Bind("Tss2_MU_TPM2B_PRIVATE_Unmarshal", api.mu.unmarshalPrivate);
    mu.Bind("Tss2_MU_TPMT_PUBLIC_Marshal", api.marshalPublicArea);
    Binder sys(kSystemApi, missing);
    sys.Bind("Tss2_Sys_GetContextSize", api.sysContextSize);
    sys.Bind("Tss2_Sys_GetCapability", api.getCapability);
    sys.Bind("Tss2_Sys_FlushContext", api.flushHandle);
    Binder esys(kEnhancedApi, missing);
    esys.Bind("Esys_Initialize", api.initialize);
    esys.Bind("Esys_Finalize", api.finalize);
    esys.Bind("Esys_GetSysContext", api.sysContext);
    esys.Bind("Esys_Free", api.free);
    esys.Bind("Esys_GetRandom", api.getRandom);
    esys.Bind("Esys_CreatePrimary", api.createPrimary);
    esys.Bind("Esys_StartAuthSession", api.startAuthSession);
    esys.Bind("Esys_TRSess_SetAttributes", api.setAttributes);
    esys.Bind("Esys_Create", api.create);
    esys.Bind("Esys_Load", api.load);
    esys.Bind("Esys_Unseal", api.unseal);
    esys.Bind("Esys_FlushContext", api.flushContext);
    esys.Bind("Esys_TR_FromTPMPublic", api.fromTpmPublic);
    esys.Bind("Esys_TR_Serialize", api.serialize);
    esys.Bind("Esys_TR_GetName", api.getName);
    esys.Bind("Esys_TR_Close", api.close);
    Binder tctildr(kTctiLoader, missing);
    tctildr.Bind("Tss2_TctiLdr_Initialize", api.tctiInitialize);
    tctildr.Bind("Tss2_TctiLdr_Finalize", api.tctiFinalize);
  }
  if (!missing.empty() && !unloadable.empty())
    return ServiceError{ServiceFailure::kNoResource, 0,
                        {DetailKind::kLibrariesUnloadable, {}, unloadable}};
  if (!missing.empty()) return ServiceError{ServiceFailure::kTpmLibrariesMissing, 0, MissingLibrary(missing)};
  return &api;
}

std::optional<ServiceError> LoadTctiModule(std::string_view tcti) {
  // The loader names a module by the TCTI's name before the colon; one
  // named by a file name or path of its own is left to the loader.
  const std::string_view name = tcti.substr(0, tcti.find(':'));
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos)
    return std::nullopt;
  const std::string file = "libtss2-tcti-" + std::string(name) + ".so.0";
  // Kept loaded: the loader's own dlopen then finds it mapped already.
  if (dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) return std::nullopt;
  const char* why = dlerror();
  if (why != nullptr && LacksResource(why))
    return ServiceError{ServiceFailure::kNoResource, 0, {DetailKind::kLibrariesUnloadable, {}, why}};
  return std::nullopt;
}
