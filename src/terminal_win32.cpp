// The console while a secret is typed at it (terminal.h): echo off, and
// restored before a break (Ctrl+C, Ctrl+Break, closing the window) ends the
// process.

#include <windows.h>

#include "terminal.h"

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

}  // namespace

// faultReport serves the POSIX half, whose signal handler writes it; here a
// fault is left to the system (StartProcess in platform_win32.cpp).
TerminalEchoOff::TerminalEchoOff(std::string (*)(int)) {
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

// A break ends the process by itself, with the console restored first: a
// read has nothing to wait for. Lines typed here are not counted against a
// line buffer.
int WaitForInputOrSignal() { return 0; }
bool ReadingTerminalLines() { return false; }
