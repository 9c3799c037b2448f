#include <windows.h>

#include "code_page.h"
#include "platform.h"
#include "utf_codec.h"

namespace {

HANDLE g_input = nullptr;
DWORD g_savedConsoleMode = 0;
volatile LONG g_echoOff = 0;

void RestoreConsole() {
  if (InterlockedExchange(&g_echoOff, 0) != 0) SetConsoleMode(g_input, g_savedConsoleMode);
}

BOOL WINAPI RestoreConsoleOnBreak(DWORD) {
  RestoreConsole();
  return FALSE;  // let the default handler end the process
}

std::string WideToCodePage(UINT codePage, const wchar_t* text, int units) {
  if (units == 0) return {};
  const int n = WideCharToMultiByte(codePage, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(codePage, 0, text, units, out.data(), n, nullptr, nullptr);
  return out;
}

// stdout's size and file pointer at start when it is a disk file; a size
// of -1 when it is not.
LARGE_INTEGER g_outputSizeAtStart{.QuadPart = -1};
LARGE_INTEGER g_outputPointerAtStart{};

HANDLE StandardOutputFile() {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return nullptr;
  return h;
}

void NoteOutputSize() {
  const HANDLE h = StandardOutputFile();
  LARGE_INTEGER size, pointer;
  if (h == nullptr || !GetFileSizeEx(h, &size) ||
      !SetFilePointerEx(h, LARGE_INTEGER{}, &pointer, FILE_CURRENT))
    return;
  g_outputSizeAtStart = size;
  g_outputPointerAtStart = pointer;
}

}  // namespace

void StartProcess() {
  // No crash dialog, no error reporting, no "insert a disk" box: failures
  // are reported on stderr only.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  NoteOutputSize();
  InitCodePage();
}

void DiscardFailedOutput() {
  const HANDLE h = g_outputSizeAtStart.QuadPart < 0 ? nullptr : StandardOutputFile();
  LARGE_INTEGER size;
  if (h == nullptr || !GetFileSizeEx(h, &size) || size.QuadPart <= g_outputSizeAtStart.QuadPart ||
      !SetFilePointerEx(h, g_outputSizeAtStart, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
    return;
  SetFilePointerEx(h, g_outputPointerAtStart, nullptr, FILE_BEGIN);
}

std::string ProgramFileName() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring full(path, n);
  const auto slash = full.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? full : full.substr(slash + 1);
  return WideToCodePage(CP_OEMCP, name.data(), static_cast<int>(name.size()));
}

std::uintptr_t OffsetInProgram(const void* codeAddress) {
  return reinterpret_cast<std::uintptr_t>(codeAddress) -
         reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
}

std::string ToReportEncoding(std::string_view utf8) {
  SecureBytes utf16;
  AppendUtf8AsUtf16Le({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, utf16);
  return WideToCodePage(CP_OEMCP, reinterpret_cast<const wchar_t*>(utf16.data()),
                        static_cast<int>(utf16.size() / 2));
}

void WriteStandardError(std::string_view bytes) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0)
      return;
    bytes.remove_prefix(written);
  }
}

IoMeaning MeaningOfSystemError(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return IoMeaning::kFileNotFound;
    case ERROR_PATH_NOT_FOUND: return IoMeaning::kBadFileName;
    case ERROR_TOO_MANY_OPEN_FILES: return IoMeaning::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED: return IoMeaning::kAccessDenied;
    default: return MeaningOfProgramCode(code);
  }
}

TerminalEchoOff::TerminalEchoOff() {
  g_input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (g_input == nullptr || g_input == INVALID_HANDLE_VALUE ||
      GetFileType(g_input) != FILE_TYPE_CHAR || !GetConsoleMode(g_input, &mode))
    return;
  g_savedConsoleMode = mode;
  SetConsoleCtrlHandler(RestoreConsoleOnBreak, TRUE);
  InterlockedExchange(&g_echoOff, 1);
  if (!SetConsoleMode(g_input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
    InterlockedExchange(&g_echoOff, 0);
}

TerminalEchoOff::~TerminalEchoOff() {
  RestoreConsole();
  SetConsoleCtrlHandler(RestoreConsoleOnBreak, FALSE);
}
