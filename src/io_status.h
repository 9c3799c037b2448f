#pragma once
// The outcome of one read, write or open on a standard stream, in neutral
// form: the platform's error code (errno, or a Windows system error code),
// or one of the program's own codes.

inline constexpr int kCannotOpenInput = 104;
inline constexpr int kCannotOpenOutput = 105;

struct IoStatus {
  int code = 0;              // 0: success
  bool programCode = false;  // code is the program's own, not the platform's
  int signal = 0;            // a termination signal cut the operation short
  bool lineFull = false;     // a terminal line filled the terminal's line buffer

  bool ok() const { return code == 0 && signal == 0 && !lineFull; }
  static IoStatus Ok() { return {}; }
  static IoStatus System(int code) { return {code, false, 0}; }
  static IoStatus Program(int code) { return {code, true, 0}; }
  static IoStatus Signal(int signo) { return {0, false, signo}; }
  static IoStatus TerminalLineFull() { return {0, false, 0, true}; }
};
