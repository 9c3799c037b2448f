// Unsealing from inside a host: this test program is linked with the
// library's set, as libpwprotect is (tests/CMakeLists.txt), so the store
// code reaches a sealed key only through pwprotect-unseal, which lies beside
// this program. The real
// programs make and seal the store on a software TPM; the key read back is
// compared with their export, and the host is checked for what the TPM path
// must leave alone: no TSS2 library mapped, no thread, no environment change,
// no child left, no descriptor of the host's handed on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "hex.h"
#include "key_location_posix.h"
#include "keys_machine.h"
#include "messages_details.h"
#include "requirement.h"
#include "software_tpm.h"
#include "tpm_use_posix.h"
#include "tpm_helper_posix.h"
#include "unique_fd.h"
#include "unseal_answer.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::size_t Threads() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Whether a child of this process has ended and not been reaped.
bool ChildLeftUnreaped() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// The key bytes as the export shows them, from the export's last key line.
std::string LastExportedKeyHex(const std::string& exported) {
  return exported.substr(exported.rfind(' ') + 1, 128);
}

// What an answer of either kind must not show: any 8 bytes of the key in a
// row, raw or as hex in either case.
void ExpectNoKeyIn(const std::string& text, const std::string& keyHex, const std::string& what) {
  const auto raw = DecodeHex(keyHex);
  ASSERT_TRUE(raw);
  const std::string bytes(raw->begin(), raw->end());
  std::string upper = keyHex;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (std::size_t at = 0; at + 16 <= keyHex.size(); at += 2) {
    EXPECT_EQ(text.find(keyHex.substr(at, 16)), std::string::npos) << what << " at " << at;
    EXPECT_EQ(text.find(upper.substr(at, 16)), std::string::npos) << what << " at " << at;
  }
  for (std::size_t at = 0; at + 8 <= bytes.size(); ++at)
    EXPECT_EQ(text.find(bytes.substr(at, 8)), std::string::npos) << what << " raw at " << at;
}

}  // namespace

// --- The answer's wire form --------------------------------------------------

TEST(UnsealAnswer, KeyAndRefusalComeBackAsTheyWent) {
  std::vector<std::uint8_t> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
  const auto keyBack = ReadUnsealAnswer(KeyAnswer(key));
  ASSERT_TRUE(keyBack && keyBack->ok());
  EXPECT_TRUE(std::ranges::equal(keyBack->value(), key));

  const ServiceError refusal{
      ServiceFailure::kTpmUnreachable, -7,
      Detail(DetailPart(DetailKind::kNoAnswerAfter, "p\xC3\xA4th", "TPM2_Unseal", -1LL << 40,
                        1LL << 62))
          .Then({DetailKind::kOverTcti, {}, "swtpm:port=1"})
          .Then({DetailKind::kOutUnknown, std::string(kMaxAnswerText, 'x')})};
  const auto back = ReadUnsealAnswer(RefusalAnswer(refusal));
  ASSERT_TRUE(back && !back->ok());
  EXPECT_EQ(back->error().kind, refusal.kind);
  EXPECT_EQ(back->error().code, refusal.code);
  EXPECT_EQ(back->error().detail, refusal.detail);
}

TEST(UnsealAnswer, AnythingButAWholeAnswerIsNoAnswer) {
  const std::vector<std::uint8_t> key(64, 0xA5);
  const SecureBytes keyAnswer = KeyAnswer(key);
  const std::vector<std::uint8_t> refusal = RefusalAnswer(
      {ServiceFailure::kTpmRefused, 0x100, {DetailKind::kCommand, {}, "TPM2_GetRandom"}});
  // Every cut of either answer, and a byte more.
  for (const auto& whole : {std::vector<std::uint8_t>(keyAnswer.begin(), keyAnswer.end()), refusal}) {
    for (std::size_t n = 0; n < whole.size(); ++n)
      EXPECT_FALSE(ReadUnsealAnswer(std::span(whole).first(n))) << n;
    auto longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(ReadUnsealAnswer(longer));
  }
  // One field at a time out of its bounds (offsets: magic 10, type 1, kind
  // 4, code 4, count 1, then the first part's kind).
  struct Row {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  } const rows[] = {
      {"another magic", 0, 'X'},
      {"an unknown type", 10, 'Q'},
      {"an unknown failure", 11, 0x7F},
      {"more parts than an answer holds", 19, static_cast<std::uint8_t>(kMaxAnswerParts + 1)},
      {"an unknown detail kind", 20, 0xFF},
      {"a text past the end", 21, 0xFF},
  };
  for (const Row& row : rows) {
    auto bad = refusal;
    bad[row.at] = row.value;
    EXPECT_FALSE(ReadUnsealAnswer(bad)) << row.what;
  }
  // A text longer than an answer's, even where the bytes are there.
  auto longText = RefusalAnswer({ServiceFailure::kSystem, 1, {DetailKind::kPath, "a"}});
  longText[21] = static_cast<std::uint8_t>((kMaxAnswerText + 1) & 0xFF);
  longText[22] = static_cast<std::uint8_t>((kMaxAnswerText + 1) >> 8);
  longText.insert(longText.begin() + 24, kMaxAnswerText, 'a');
  EXPECT_FALSE(ReadUnsealAnswer(longText));
}

// --- The client with stand-in helpers ----------------------------------------

// Stand-in helpers, shell scripts in a folder of their own, and a store
// folder to hand them.
class UnsealClient : public testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0700) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
    return path;
  }
  Result<SecureBytes, ServiceError> Unseal(const std::string& program,
                                           std::chrono::milliseconds limit = UnsealHelper::kLimit) {
    const UniqueFd store(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::vector<std::uint8_t> file{'P', 'W', 'P', 'S', 'E', 'A', 'L', 0};
    return UnsealHelper(program, limit)
        .Unseal(store.get(), dir.path(), file, dir.path() + "/key", {"swtpm:port=1", "all+debug"});
  }
  TempDir dir;
};

TEST_F(UnsealClient, AHelperThatCannotRunOrAnswersBadlyIsNamed) {
  // A valid key answer, from printf: magic, 'K', 64 bytes.
  const std::string keyAnswer = "printf 'PWPUNSEAL1K'; head -c 64 /dev/zero; ";
  struct Row {
    const char* what;
    std::string program;
    int code;
    DetailKind detail;
  } const rows[] = {
      {"missing", dir.path() + "/none", ENOENT, DetailKind::kHelperCannotStart},
      {"not executable", Script("plain", "exit 0\n", 0600), EACCES, DetailKind::kHelperCannotStart},
      {"garbage", Script("garbage", "cat >/dev/null; echo garbage\n"), EPROTO,
       DetailKind::kHelperAnswerUnusable},
      {"nothing, killed by a signal", Script("crash", "kill -SEGV $$\n"), EPROTO,
       DetailKind::kHelperAnswerUnusable},
      {"a key, then the status of a refusal", Script("mixed", keyAnswer + "exit 2\n"), EPROTO,
       DetailKind::kHelperAnswerUnusable},
      {"more than an answer can be", Script("long", "head -c 1000000 /dev/zero\n"), EPROTO,
       DetailKind::kHelperAnswerUnusable},
  };
  for (const Row& row : rows) {
    const auto key = Unseal(row.program);
    ASSERT_FALSE(key) << row.what;
    EXPECT_EQ(key.error().kind, ServiceFailure::kSystem) << row.what;
    EXPECT_EQ(key.error().code, row.code) << row.what;
    EXPECT_EQ(key.error().detail, Detail(row.detail, row.program)) << row.what;
    EXPECT_FALSE(ChildLeftUnreaped()) << row.what;
  }
  const auto key = Unseal(Script("fine", keyAnswer + "exit 0\n"));
  ASSERT_TRUE(key) << DetailText(key.error().detail);
  EXPECT_EQ(key.value(), SecureBytes(64, 0));
}

TEST_F(UnsealClient, AHelperThatDoesNotAnswerIsKilledAtTheLimitAndReaped) {
  // A socket of the host's, opened before the call, works on after it.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd a(pair[0]), b(pair[1]);
  const std::string program = Script("silent", "echo $$ > \"$1/pid\"; exec sleep 60\n");
  const auto start = Clock::now();
  const auto key = Unseal(program, std::chrono::milliseconds(1500));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, ServiceFailure::kTpmUnreachable);
  EXPECT_EQ(key.error().detail,
            Detail(DetailPart(DetailKind::kNoAnswerAfter, {}, program, 0, 2))
                .Then({DetailKind::kOverTcti, {}, "swtpm:port=1"}));
  EXPECT_LT(took, std::chrono::seconds(5));
  const pid_t helper = std::stoi(ReadText(dir.path() + "/pid"));
  EXPECT_EQ(kill(helper, 0), -1) << "the helper is gone, reaped";
  EXPECT_FALSE(ChildLeftUnreaped());
  ASSERT_EQ(send(a.get(), "ok", 2, MSG_NOSIGNAL), 2);
  char got[2];
  EXPECT_EQ(recv(b.get(), got, 2, 0), 2);
}

// A host whose user may start no more processes (RLIMIT_NPROC, which binds
// no process of root: the call runs in a child that became another user):
// the shortage names a process for the helper, not a thread.
TEST_F(UnsealClient, NoProcessForTheHelperIsNamedAsAProcess) {
  const passwd* other = getpwnam("pwprotect-other");
  REQUIRE_OR_SKIP(getuid() == 0 && other != nullptr,
                  "root and the user pwprotect-other (scripts/setup makes it)");
  const std::string program = Script("fine", "exit 0\n", 0755);
  const UniqueFd store(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (setgid(other->pw_gid) != 0 || setuid(other->pw_uid) != 0 ||
        setrlimit(RLIMIT_NPROC, &none) != 0)
      _exit(10);
    const std::vector<std::uint8_t> file{'P', 'W', 'P', 'S', 'E', 'A', 'L', 0};
    const auto key = UnsealHelper(program).Unseal(store.get(), dir.path(), file,
                                                  dir.path() + "/key", {});
    if (key) _exit(11);
    const ServiceError& e = key.error();
    _exit(e.kind == ServiceFailure::kNoResource && e.code == EAGAIN &&
                  e.detail == Detail(DetailKind::kForUnsealHelper)
              ? 0
              : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become the user, 11: the helper ran, "
                                       "12: another refusal";
}

TEST_F(UnsealClient, TheHelperGetsOnlyItsDescriptorsAndTheTpmSettings) {
  // A descriptor of the host's that stays open across exec, and a signal
  // the host's thread blocks.
  const UniqueFd leaked(fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 50));
  ASSERT_GE(leaked.get(), 50);
  fcntl(leaked.get(), F_SETFD, 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  // Python, not a shell: a shell clears its signal mask as it starts.
  const std::string look = dir.path() + "/look";
  std::ofstream(look) << "#!/usr/bin/python3\n"
                         "import os, stat, sys\n"
                         "def kind(fd):\n"
                         "  m = os.fstat(fd).st_mode\n"
                         "  return 'socket' if stat.S_ISSOCK(m) else 'folder' if stat.S_ISDIR(m) "
                         "else os.readlink('/proc/self/fd/%d' % fd)\n"
                         "seen = [kind(fd) for fd in range(4)]\n"
                         "seen.append('open' if os.path.exists('/proc/self/fd/" + std::to_string(leaked.get()) + "') else 'closed')\n"
                         "seen += [l.split()[1] for l in open('/proc/self/status') if "
                         "l.startswith('SigBlk')]\n"
                         "seen += open('/proc/self/environ').read().split('\\0')\n"
                         "open(sys.argv[1] + '/seen', 'w').write('\\n'.join(seen))\n";
  chmod(look.c_str(), 0700);
  const auto key = Unseal(look);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_FALSE(key);  // it answered nothing
  EXPECT_EQ(ReadText(dir.path() + "/seen"),
            "socket\nsocket\n/dev/null\nfolder\nclosed\n0000000000000000\n"
            "PWPROTECT_TPM2_TCTI=swtpm:port=1\nTSS2_LOG=all+debug\n");
}

// --- The real helper on a software TPM -----------------------------------------

class UnsealHelperTpm : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(tpm.running(), "swtpm (Debian swtpm, swtpm-tools)");
    here.tcti = tpm.Tcti();
    blob = here.Protect("secret");
    ASSERT_EQ(here.Keys("seal").exitStatus, 0);
    const RunResult exported = here.Keys("export");
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    keyHex = LastExportedKeyHex(exported.out);
  }
  // The store as the library's context sees it, from its snapshot of the
  // environment.
  Result<MasterKey, ServiceError> PreferredKey(std::optional<std::string> tssLog = std::nullopt) {
    ServiceEnvironment env;
    env.xdgDataHome = here.store.path();
    env.tpm.tcti = here.tcti;
    env.tpm.tssLog = std::move(tssLog);
    auto keys = LocateKeys(env);
    if (!keys) return std::move(keys).error();
    return keys.value().source().PreferredKey();
  }

  SoftwareTpm tpm;
  Machine here;
  std::string blob;
  std::string keyHex;
};

TEST_F(UnsealHelperTpm, ASealedKeyComesThroughTheHelperAndTheHostIsLeftAsFound) {
  const auto environment = Environment();
  const auto threads = Threads();
  const auto key = PreferredKey();
  ASSERT_TRUE(key) << DetailText(key.error().detail);
  std::string hex = EncodeHexUpper<std::string>(key.value().key);
  for (char& c : hex) c = static_cast<char>(tolower(c));
  EXPECT_EQ(hex, keyHex);

  EXPECT_EQ(ReadText("/proc/self/maps").find("libtss2"), std::string::npos);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Environment(), environment);
  EXPECT_FALSE(ChildLeftUnreaped());
}

// No path the library takes seals or connects in the host: a first use
// makes a plain store, a store without Preferred gets its newest key named,
// and what would seal or connect refuses. (The TSS2 loader is not in the
// library's set at all: LibrarySymbols.NoProgramCode.)
TEST_F(UnsealHelperTpm, NoPathOfTheLibraryLoadsTheTssLibrariesOrSeals) {
  Machine fresh;  // a store not made yet (its fixture points XDG_DATA_HOME at it)
  fresh.tcti = here.tcti;
  const auto environment = Environment();
  ASSERT_TRUE(fs::remove(here.store.folder() + "/Preferred"));
  const auto named = PreferredKey();
  ASSERT_TRUE(named) << DetailText(named.error().detail);
  EXPECT_EQ(named.value().key.size(), 64u);

  ServiceEnvironment env;
  env.xdgDataHome = fresh.store.path();
  env.tpm.tcti = fresh.tcti;
  auto keys = LocateKeys(env);
  ASSERT_TRUE(keys);
  const auto first = keys.value().source().PreferredKey();
  ASSERT_TRUE(first) << DetailText(first.error().detail);
  for (const auto& [name, bytes] : fresh.KeyFiles()) EXPECT_EQ(bytes.size(), 64u) << name;

  const UniqueFd store(open(here.store.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TpmUse use(store.get(), here.store.folder(), TpmUse::Run::kWrites, {here.tcti, std::nullopt});
  EXPECT_TRUE(use.Ready());
  EXPECT_FALSE(use.Seal(named.value().key, here.store.folder() + "/new"));
  EXPECT_EQ(ReadText("/proc/self/maps").find("libtss2"), std::string::npos);
  EXPECT_EQ(Environment(), environment);
}

TEST_F(UnsealHelperTpm, AStoppedTpmIsARefusalWithinTheLimitAndTheHostsSocketWorksOn) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd a(pair[0]), b(pair[1]);
  tpm.Pause();
  const auto start = Clock::now();
  const auto key = PreferredKey();
  const auto took = Clock::now() - start;
  tpm.Resume();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, ServiceFailure::kTpmUnreachable) << DetailText(key.error().detail);
  EXPECT_LT(took, UnsealHelper::kLimit + std::chrono::seconds(2));
  EXPECT_FALSE(ChildLeftUnreaped());
  ASSERT_EQ(send(a.get(), "ok", 2, MSG_NOSIGNAL), 2);
  char got[2];
  EXPECT_EQ(recv(b.get(), got, 2, 0), 2);
  // The TPM back, the key opens again.
  EXPECT_TRUE(PreferredKey());
}

TEST_F(UnsealHelperTpm, TssDebugLoggingShowsNoKeyByte) {
  // Through the library: the host's stderr.
  testing::internal::CaptureStderr();
  const auto key = PreferredKey("all+debug");
  const std::string hostErr = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key) << DetailText(key.error().detail);
  ExpectNoKeyIn(hostErr, keyHex, "the host's stderr");

  // The helper by hand, as the library starts it but with its stderr kept.
  const std::string file = here.KeyFiles().rbegin()->second;
  const RunResult r = RunProgram(
      {.argv = {"/bin/sh", "-c", "exec 3<\"$1\" && exec \"$2\" \"$1\" \"$1/key\"", "sh",
                here.store.folder(), UnsealHelper::Installed().value().program()},
       .stdinChunks = {file},
       .env = {{"PWPROTECT_TPM2_TCTI", here.tcti}, {"TSS2_LOG", "all+debug"}}});
  EXPECT_EQ(r.exitStatus, 0) << r.err.substr(0, 2000);
  ExpectNoKeyIn(r.err, keyHex, "the helper's stderr");
}

TEST_F(UnsealHelperTpm, TheHelperStartedByHandRefusesAndShowsNoKey) {
  const std::string helper = UnsealHelper::Installed().value().program();
  const std::string file = here.KeyFiles().rbegin()->second;
  const std::string withStore = "exec 3<\"$1\" && exec \"$2\" \"$1\" \"$1/key\"";
  struct Row {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    bool answers;  // a refusal answer on stdout, else nothing there
  } const rows[] = {
      {"no store folder", {helper, here.store.folder(), "key"}, file, false},
      {"no arguments", {"/bin/sh", "-c", "exec 3<\"$1\" && exec \"$2\"", "sh", here.store.folder(), helper}, file, false},
      {"garbage", {"/bin/sh", "-c", withStore, "sh", here.store.folder(), helper}, "garbage", true},
      {"too long", {"/bin/sh", "-c", withStore, "sh", here.store.folder(), helper}, file + std::string(1024, 'x'), true},
  };
  for (const Row& row : rows) {
    const RunResult r = RunProgram({.argv = row.argv, .stdinChunks = {row.input},
                                    .env = {{"PWPROTECT_TPM2_TCTI", here.tcti}}});
    EXPECT_EQ(r.exitStatus, 2) << row.what << ": " << r.err;
    ExpectNoKeyIn(r.out + r.err, keyHex, row.what);
    if (row.answers) {
      const auto answer = ReadUnsealAnswer(std::span(
          reinterpret_cast<const std::uint8_t*>(r.out.data()), r.out.size()));
      ASSERT_TRUE(answer && !answer->ok()) << row.what;
      EXPECT_EQ(answer->error().kind, ServiceFailure::kUnsafeStore) << row.what;
    } else {
      EXPECT_EQ(r.out, "") << row.what;
      EXPECT_NE(r.err.find("pwprotect-unseal: "), std::string::npos) << row.what << ": " << r.err;
    }
  }

  // At a terminal, with everything else as the library gives it.
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const UniqueFd m(master), t(terminal);
  const UniqueFd store(open(here.store.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, t.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, t.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, t.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, store.get(), 3);
  std::string folder = here.store.folder(), key = folder + "/key", name = helper;
  char* argv[] = {name.data(), folder.data(), key.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}
