#pragma once
// Runs a program the way a script would: stdin from a pipe (written in
// chunks with pauses, so the reader sees them as separate reads), a closed
// stream or a file; stdout to a file, a closed stream, /dev/full or a pipe
// whose reader has gone, a file opened for appending, or a descriptor the
// test made (a FIFO, a socket); stderr kept.

#include <map>
#include <string>
#include <vector>

enum class StdinMode { kPipe, kClosed, kPath };
enum class StdoutMode { kCapture, kClosed, kPath, kAppendPath, kPipeWithoutReader, kDescriptor };

/// What to run and how; built with designated initializers, so that a
/// request names only what differs from the defaults (every member has one).
struct RunRequest {
  std::vector<std::string> argv{};
  std::vector<std::string> stdinChunks{};
  StdinMode stdinMode = StdinMode::kPipe;
  StdoutMode stdoutMode = StdoutMode::kCapture;
  std::string path{};                        // for the kPath modes
  std::map<std::string, std::string> env{};  // set on top of this process's
  long fileSizeLimit = -1;                   // RLIMIT_FSIZE in bytes, if not -1
  bool ignoreFileSizeSignal = false;         // SIGXFSZ ignored: Windows has none, Wine passes it on
  bool coreDumps = false;                    // RLIMIT_CORE unlimited, else as inherited
  long openFilesLimit = -1;                  // the soft RLIMIT_NOFILE, if not -1
  std::string workingDirectory{};            // the program's, if not empty
  int stdoutDescriptor = -1;                 // for kDescriptor: the test's, left open
};

struct RunResult {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

/// Starts the program; Finish collects it. Several may run at once.
class RunningProcess {
 public:
  explicit RunningProcess(const RunRequest& request);
  RunningProcess(RunningProcess&&) noexcept;
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  /// Writes the stdin chunks, closes stdin and waits for the end.
  RunResult Finish();
  int pid() const { return pid_; }

 private:
  RunRequest request_;
  int pid_ = -1;
  int stdinFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

RunResult RunProgram(const RunRequest& request);

/// The language of the programs' texts a test pins, as an entry of a run's
/// environment: a table whose expected lines are German runs the programs
/// with it. gettext reads LANGUAGE before the locale, and the programs
/// honour it under any locale but a C or POSIX one named outright.
inline const std::pair<const std::string, std::string> kGerman{"LANGUAGE", "de"};
