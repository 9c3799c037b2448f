#include "tpm_helper_posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "access_acl_posix.h"
#include "safe_walk_posix.h"
#include "store_files_posix.h"
#include "unique_fd.h"
#include "unseal_answer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgramName = "pwprotect-unseal";

// The descriptor the helper finds the store folder at.
constexpr int kStoreFolderFd = 3;

// A descriptor or process that could not be had.
bool Shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == EAGAIN; }

// The milliseconds left until deadline, for poll: at least 0.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// fd itself when it lies above the numbers the helper's descriptors take,
// else a copy that does (closed on exec), kept in keep: so no dup2 of the
// file actions overwrites the source of another.
int AboveHelpersNumbers(int fd, UniqueFd& keep) {
  if (fd > kStoreFolderFd) return fd;
  keep = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, kStoreFolderFd + 1));
  return keep.get();
}

// The helper's end: its exit status, or nothing when it was killed at the
// deadline or the host reaps its children itself (SIGCHLD ignored).
std::optional<int> Reap(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return std::nullopt;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(16)) pause *= 2;
  }
}

// The spawn settings that keep everything of the host's out of the helper
// but what it is given, and free them.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Returns 0 or the error of the step that failed.
  int Set(int socket, int storeDir) {
    // The host's signal mask and dispositions are its own: the helper
    // starts with none blocked and each at its default.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (const int e = posix_spawnattr_setsigmask(&attributes_, &none)) return e;
    if (const int e = posix_spawnattr_setsigdefault(&attributes_, &all)) return e;
    if (const int e = posix_spawnattr_setflags(
            &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)))
      return e;
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, socket, STDIN_FILENO)) return e;
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, socket, STDOUT_FILENO)) return e;
    if (const int e =
            posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0))
      return e;
    if (const int e = posix_spawn_file_actions_adddup2(&actions_, storeDir, kStoreFolderFd))
      return e;
    // Every other descriptor of the host's, closed on exec or not.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, kStoreFolderFd + 1);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Sends all of bytes before deadline, with MSG_NOSIGNAL: a helper that has
// gone is an error here, never a SIGPIPE in the host. Returns whether all
// was sent.
bool SendAll(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Received { kAll, kTooLong, kLate };

// Reads the answer until the helper closes its end, or deadline. More than
// an answer can be is not read on.
Received ReceiveAll(int fd, SecureBytes& answer, Clock::time_point deadline) {
  std::uint8_t chunk[4096];
  const WipeOnExit<decltype(chunk)> wipe{chunk};  // it may hold a piece of the key
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Received::kLate;
    const ssize_t n = ready < 0 ? -1 : recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end, or a reset: what came is judged
    const auto got = static_cast<std::size_t>(n);
    if (answer.size() + got > kMaxUnsealAnswer) return Received::kTooLong;
    answer.insert(answer.end(), chunk, chunk + got);
  }
  return Received::kAll;
}

// A helper that is not run: the fault found, then its name; a refusal of
// the walk is not the store's, so it is a system error (EACCES where the
// walk gave no code), unless a descriptor or memory ran short.
ServiceError NotRun(ServiceError fault, const std::string& program) {
  if (fault.kind != ServiceFailure::kNoResource) {
    fault.kind = ServiceFailure::kSystem;
    if (fault.code == 0) fault.code = EACCES;
  }
  fault.detail.Then({DetailKind::kHelperNotRun, program});
  return fault;
}

// What JudgeHelper found: the path to run the helper by, or why it is not
// run; neither when nothing of its name is there.
struct Judged {
  std::string program;
  std::optional<ServiceError> refusal;
};

// The helper in folder, judged by the rules the store is judged by: every
// folder from "/" down passes the walk (WalkToFolder: root's or the
// user's, writable by no one else unless sticky; links only of root or
// the user), and the file is a regular file of root or the user that no
// one else may write, by its mode or by an ACL entry. A symbolic link at
// its name is refused: the installers put the program itself there. The
// path returned is the one the walk reached; since no one but root and the
// user may change a folder on it or the file, it names what was judged
// when posix_spawn runs it. Judging the ACL needs the file open for
// reading: a helper the user may run but not read is refused.
Judged JudgeHelper(const std::string& folder) {
  const std::string named = (folder == "/" ? "" : folder) + "/" + kProgramName;
  auto walked = WalkToFolder(folder);
  if (!walked) return {{}, NotRun(std::move(walked).error(), named)};
  if (!walked.value().missing.empty()) return {};
  const std::string& reached = walked.value().path;
  const std::string program = (reached == "/" ? "" : reached) + "/" + kProgramName;
  const auto refused = [&](ServiceError fault) {
    return Judged{{}, NotRun(std::move(fault), program)};
  };
  const UniqueFd file(openat(walked.value().fd.get(), kProgramName, kReadNoWait));
  if (!file.valid()) {
    const int e = errno;
    if (e == ENOENT) return {};
    if (e == ELOOP) return refused(Unsafe({DetailKind::kSymlink, program}));
    return refused(SystemError(e, {DetailKind::kCannotOpen, program}));
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) return refused(SystemError(errno, {DetailKind::kPath, program}));
  if (auto bad = JudgeHandedFile(st, program)) return refused(std::move(*bad));
  if (auto grant = AccessAclGrant(file.get(), 2))
    return refused(Unsafe(Detail(DetailKind::kPath, program).Then(*grant)));
  return {program, std::nullopt};
}

// The folder relative names from folder, ".." taken from the text (the
// layout the installer made below its prefix, whatever links lead there);
// the result is walked and judged like any other.
std::string FolderFrom(std::string folder, std::string_view relative) {
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..")
      folder = ParentOf(folder);
    else
      folder = CleanPath(folder + "/" + std::string(name));
  }
  return folder;
}

}  // namespace

Result<UnsealHelper, ServiceError> UnsealHelper::Installed() {
  // Where to look, in order: beside the image this code was loaded from
  // (the library, or a program linking the core statically), as in a build
  // tree; below the libexec folder where it lies from the image's folder as
  // installed, so a library installed under any prefix finds the helper
  // installed with it; the libexec folder the build was configured with.
  // Only an absolute image name is taken: a relative one depends on the
  // host's working folder.
  std::vector<std::string> folders;
  Dl_info image{};
  if (dladdr(reinterpret_cast<const void*>(&UnsealHelper::Installed), &image) != 0 &&
      image.dli_fname != nullptr && image.dli_fname[0] == '/') {
    const std::string imageFolder = ParentOf(image.dli_fname);
    folders.push_back(imageFolder);
    if (const std::string_view relative = PWPROTECT_LIBEXEC_FROM_LIBDIR; !relative.empty())
      folders.push_back(FolderFrom(imageFolder, std::string(relative) + "/pwprotect"));
  }
  folders.push_back(CleanPath(std::string(PWPROTECT_LIBEXECDIR) + "/pwprotect"));
  // The first refusal is named: the one nearest the library is the one its
  // installer meant.
  std::optional<ServiceError> refused;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (std::find(folders.begin(), folders.begin() + i, folders[i]) != folders.begin() + i)
      continue;  // judged already
    Judged judged = JudgeHelper(folders[i]);
    if (!judged.program.empty()) return UnsealHelper(std::move(judged.program));
    if (!refused) refused = std::move(judged.refusal);
  }
  if (refused) return std::move(*refused);
  // None there: named where the installed library looks first.
  const std::string& expected = folders.size() > 2 ? folders[1] : folders.back();
  return ServiceError{ServiceFailure::kSystem,
                      ENOENT,
                      {DetailKind::kHelperCannotStart, expected + "/" + kProgramName}};
}

UnsealHelper::UnsealHelper(std::string program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit) {}

Result<SecureBytes, ServiceError> UnsealHelper::Unseal(int storeDir, const std::string& folder,
                                                       std::span<const std::uint8_t> file,
                                                       const std::string& path,
                                                       const TpmSettings& tpm) const {
  const ServiceError cannotStart{
      ServiceFailure::kSystem, 0, {DetailKind::kHelperCannotStart, program_}};
  const auto failed = [&](int e) {
    if (Shortage(e))
      return ServiceError{ServiceFailure::kNoResource, e, {DetailKind::kForTpmConnection}};
    ServiceError error = cannotStart;
    error.code = e;
    return error;
  };
  const ServiceError unusable{
      ServiceFailure::kSystem, EPROTO, {DetailKind::kHelperAnswerUnusable, program_}};

  // Everything the helper is given, made before it starts.
  const std::string tcti = "PWPROTECT_TPM2_TCTI=" + tpm.tcti;
  const std::string log = tpm.tssLog ? "TSS2_LOG=" + *tpm.tssLog : std::string();
  std::vector<char*> environment{const_cast<char*>(tcti.c_str())};
  if (tpm.tssLog) environment.push_back(const_cast<char*>(log.c_str()));
  environment.push_back(nullptr);
  std::string name = kProgramName;
  std::string folderArg = folder;
  std::string pathArg = path;
  char* arguments[] = {name.data(), folderArg.data(), pathArg.data(), nullptr};

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return failed(errno);
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  UniqueFd socketCopy, dirCopy;
  const int socket = AboveHelpersNumbers(theirs.get(), socketCopy);
  const int dir = AboveHelpersNumbers(storeDir, dirCopy);
  if (socket < 0 || dir < 0) return failed(errno);

  SpawnSettings settings;
  if (const int e = settings.Set(socket, dir)) return failed(e);
  pid_t pid = -1;
  // posix_spawn, not fork: a forked copy of a threaded host may find a lock
  // another thread held, and vfork-like spawning copies nothing.
  if (const int e = posix_spawn(&pid, program_.c_str(), settings.actions(), settings.attributes(),
                                arguments, environment.data())) {
    // Out of processes (RLIMIT_NPROC) or memory for one: the helper's own.
    if (Shortage(e))
      return ServiceError{ServiceFailure::kNoResource, e, {DetailKind::kForUnsealHelper}};
    return failed(e);
  }
  theirs.Reset();
  socketCopy.Reset();
  dirCopy.Reset();

  const auto deadline = Clock::now() + limit_;
  SecureBytes answer;
  Received received = Received::kLate;
  // A helper that ends before it has read everything is judged by what it
  // answered.
  if (SendAll(ours.get(), file, deadline) || Clock::now() < deadline) {
    shutdown(ours.get(), SHUT_WR);
    received = ReceiveAll(ours.get(), answer, deadline);
  }
  ours.Reset();
  const std::optional<int> status = Reap(pid, received == Received::kAll ? deadline : Clock::now());

  if (received == Received::kLate) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit_).count();
    return ServiceError{ServiceFailure::kTpmUnreachable, 0,
                        Detail(DetailPart(DetailKind::kNoAnswerAfter, {}, program_, 0, seconds))
                            .Then({DetailKind::kOverTcti, {}, tpm.tcti})};
  }
  if (received == Received::kTooLong) return unusable;
  auto read = ReadUnsealAnswer(answer);
  if (!read) return unusable;
  // The helper ends with 0 after a key and 2 after a refusal; where the
  // host reaps its children itself, the status is not known.
  if (status) {
    const int expected = read->ok() ? 0 : 2;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != expected) return unusable;
  }
  return std::move(*read);
}
