// Where pwprotect-keys may put the keys and take them from: every kind of
// standard output, run by root and by another user, and a terminal on
// either side.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "keys_machine.h"
#include "reachable_programs.h"
#include "store_snapshot.h"
#include "test_files.h"
#include "unique_fd.h"

namespace fs = std::filesystem;

namespace {

// Whoever runs the programs, and the one who must not get the keys.
struct Person {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

Person Named(const char* name) {
  const passwd* pw = getpwnam(name);
  if (pw == nullptr) return {name, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {name, pw->pw_uid, pw->pw_gid};
}

// What a reader at the other end of fd gets, without waiting.
std::string Drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

void Give(const std::string& path, const Person& owner, mode_t mode) {
  ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The standard output a row hands the program, and where a reader finds
// what was written to it.
struct Output {
  UniqueFd out;
  UniqueFd reader;  // the other end, or the file itself
  bool rewind = false;  // the reader is the file: read it from the start
};

Output FileOf(const std::string& path, const Person& owner, mode_t mode) {
  WriteWhole(path, "");
  Give(path, owner, mode);
  return {UniqueFd(open(path.c_str(), O_WRONLY | O_CLOEXEC)),
          UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)), true};
}

Output FifoOf(const std::string& path, const Person& owner, mode_t mode) {
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  Give(path, owner, mode);
  UniqueFd reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return {UniqueFd(open(path.c_str(), O_WRONLY | O_CLOEXEC)), std::move(reader)};
}

Output Pipe() {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[1]), UniqueFd(ends[0])};
}

// A pipe the owner made: the kernel gives it the maker's file-system uid.
Output PipeOf(const Person& owner) {
  const int was = setfsuid(owner.uid);
  Output made = Pipe();
  setfsuid(was);
  return made;
}

// A unix socket of `type` connected to one that `listener` bound at
// `address` (and listens on, for a stream): its peer, as SO_PEERCRED tells,
// is that user, and getpeername names that address.
Output ConnectedTo(const Person& listener, const sockaddr_un& address, socklen_t length,
                   int type = SOCK_STREAM) {
  EXPECT_EQ(seteuid(listener.uid), 0);
  UniqueFd bound(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  const bool listens =
      bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      (type != SOCK_STREAM || listen(bound.get(), 1) == 0);
  EXPECT_EQ(seteuid(0), 0);
  EXPECT_TRUE(listens);
  UniqueFd client(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  if (type != SOCK_STREAM) return {std::move(client), std::move(bound)};
  return {std::move(client), UniqueFd(accept4(bound.get(), nullptr, nullptr, SOCK_CLOEXEC))};
}

// A unix stream socket connected to one that `listener` listens on at an
// abstract address (no file).
Output SocketToAProcessOf(const Person& listener) {
  static int count = 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name =
      "pwprotect-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  std::copy(name.begin(), name.end(), address.sun_path + 1);  // abstract: no file
  return ConnectedTo(listener, address,
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
}

// A unix socket of `type` connected to one that `listener` bound at `path`.
Output SocketToAListenerAt(const Person& listener, const std::string& path,
                           int type = SOCK_STREAM) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof address.sun_path) << path;
  std::copy(path.begin(), path.end(), address.sun_path);
  return ConnectedTo(listener, address,
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1),
                     type);
}

// This process gets mounts of its own, so that a tmpfs over a system folder
// is seen by nobody else. Needs root.
bool PrivateMounts() {
  static const bool ok =
      unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// A unix socket connected to one root bound at `path`, a system log's
// address: made in a tmpfs mounted over `top` for the bind alone, so the
// host's folder is neither needed nor touched. Once connected, the socket
// keeps its peer's address without the file.
Output SocketToRootAtSystemPath(const std::string& top, const std::string& path,
                                int type = SOCK_STREAM) {
  EXPECT_TRUE(PrivateMounts()) << "a mount namespace of the test's own";
  EXPECT_EQ(mount("none", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << top;
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  Output made = SocketToAListenerAt(Named("root"), path, type);
  EXPECT_EQ(umount2(top.c_str(), MNT_DETACH), 0) << top;
  return made;
}

Output SocketPairOf(const Person& maker) {
  EXPECT_EQ(seteuid(maker.uid), 0);
  int ends[2];
  const int made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  EXPECT_EQ(seteuid(0), 0);
  EXPECT_EQ(made, 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Output TcpSocket() {
  UniqueFd listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(listen(listening.get(), 1), 0);
  EXPECT_EQ(getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  return {std::move(client), UniqueFd(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC))};
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The refusals, whole.
std::string Readable(const std::string& what, mode_t mode) {
  return "pwprotect-keys: Die Schlüssel werden nicht in " + what +
         " geschrieben, die Gruppe oder andere lesen können (Modus " + Mode(mode) +
         "); leiten Sie die Ausgabe in ein Verschlüsselungsprogramm um oder legen Sie die Datei "
         "mit umask 077 an.\n";
}
std::string Foreign(const std::string& what) {
  return "pwprotect-keys: Die Schlüssel werden nur für ihren Besitzer geschrieben, nicht in " +
         what + "; leiten Sie die Ausgabe in eine eigene Datei oder ein Verschlüsselungsprogramm "
         "um.\n";
}
std::string Of(const Person& p) { return p.name + " (uid " + std::to_string(p.uid) + ")"; }

// The exit status of a run that LeakSanitizer ended (KeysOutputOwner::Export).
constexpr int kSanitizerExit = -2;

class KeysOutputOwner : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(geteuid() == 0 && Named("pwprotect-other").uid != static_cast<uid_t>(-1) &&
                        Named("nobody").uid != static_cast<uid_t>(-1) &&
                        RunProgram({.argv = {"setpriv", "--version"}}).exitStatus == 0 &&
                        RunProgram({.argv = {"unshare", "--mount", "true"}}).exitStatus == 0,
                    "root, setpriv, unshare and the users pwprotect-other (scripts/setup makes "
                    "it) and nobody");
    chmod(dir.path().c_str(), 0755);  // the other user passes through
  }

  // Runs pwprotect-keys export as `as` on that user's own store (made by
  // a first pwprotect), its stdout `out`; with hideProc under an empty
  // /proc, in a mount namespace of its own. The programs are copies every
  // user reaches.
  RunResult Export(const Person& as, int out, bool hideProc,
                   std::map<std::string, std::string> env = {}) {
    const std::string data = dir.path() + "/data-" + std::to_string(as.uid);
    if (!fs::exists(data)) {
      fs::create_directory(data);
      Give(data, as, 0700);
    }
    // JOURNAL_STREAM only where a row sets it, not the test runner's own.
    const std::string asUser =
        std::string(env.contains("JOURNAL_STREAM") ? "" : "unset JOURNAL_STREAM && ") +
        "exec setpriv --reuid=" + std::to_string(as.uid) + " --regid=" + std::to_string(as.gid) +
        " --clear-groups \"$@\"";
    const auto run = [&](const char* program, std::vector<std::string> args, RunRequest request,
                         bool withoutProc) {
      const std::string line = withoutProc ? "mount -t tmpfs none /proc && " + asUser : asUser;
      request.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", line, "sh"};
      request.argv.push_back(Reachable(program));
      request.argv.insert(request.argv.end(), args.begin(), args.end());
      request.env = env;
      request.env["XDG_DATA_HOME"] = data;
      request.env["LC_ALL"] = "C.UTF-8";
      request.env.insert(kGerman);
      return RunProgram(request);
    };
    const RunResult first = run(PWPROTECT_BIN, {}, {.stdinChunks = {"secret\n"}}, false);
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    RunResult r = run(PWPROTECT_KEYS_BIN, {"export"},
                      {.stdoutMode = StdoutMode::kDescriptor, .stdoutDescriptor = out}, hideProc);
    // Built with the sanitize preset, a program without /proc ends in
    // LeakSanitizer, which needs /proc (and reads its options from there, so
    // they cannot turn it off): it exits 1 in the program's place, and its
    // own lines are set aside.
    if (r.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos) {
      r.err = std::regex_replace(r.err, std::regex("==[^\n]*\n"), "");
      if (r.exitStatus == 1) r.exitStatus = kSanitizerExit;
    }
    return r;
  }

  TempDir dir;
};

}  // namespace

// Keys reach only their owner: whatever stdout is, export writes the keys
// only where nobody but the user who runs it (or root, who reads every file)
// can read them, and the refusal names what it found. A socket is judged by
// its peer alone: a process of root's is a stranger to another user, and the
// system log, known by its address, keeps lines for its readers, whoever
// writes; JOURNAL_STREAM, missing, stale or right, changes nothing. As root
// and as pwprotect-other; the one who must not read them is pwprotect-other
// for root, nobody for pwprotect-other.
TEST_F(KeysOutputOwner, KeysReachOnlyTheirOwnerWhateverTheOutputIs) {
  struct Row {
    const char* name;
    std::function<Output(const Person& self, const Person& other, const std::string& path)> make;
    // The whole refusal; empty when the export is written.
    std::function<std::string(const Person& self, const Person& other)> refusal;
    bool readBack = true;  // a written export can be read at the other end
    bool hideProc = false;
    // JOURNAL_STREAM, which systemd sets for StandardOutput=journal and
    // which no judgement may take on trust.
    enum Stream { kNoStream, kStaleStream, kStreamNamesIt } stream = kNoStream;
  };
  const auto passes = [](const Person&, const Person&) { return std::string(); };
  // Passes for root; for another user a process of root's is a stranger,
  // who keeps what it reads for no one in particular.
  const auto rootsOwn = [](const Person& self, const Person&) {
    return self.uid == 0 ? std::string()
                         : Foreign("einen Socket zu einem Prozess von " + Of(Named("root")));
  };
  // The system log keeps what it gets for its readers: refused for all.
  const auto journal = [](std::string address) {
    return [address](const Person&, const Person&) {
      return Foreign("das Systemprotokoll unter " + address);
    };
  };
  const Row rows[] = {
      {"a file of the user's, 0600",
       [](auto& self, auto&, auto& path) { return FileOf(path, self, 0600); }, passes},
      {"a file of the user's, 0644",
       [](auto& self, auto&, auto& path) { return FileOf(path, self, 0644); },
       [](auto&, auto&) { return Readable("eine Datei", 0644); }},
      {"a file of the user's, 0600 with an ACL entry that lets the other read",
       [](auto& self, auto& other, auto& path) {
         Output o = FileOf(path, self, 0600);
         const RunResult r = RunProgram(
             {.argv = {"setfacl", "-m", "u:" + std::to_string(other.uid) + ":r", path}});
         EXPECT_EQ(r.exitStatus, 0) << r.err;
         EXPECT_EQ(chmod(path.c_str(), 0600), 0);  // the mask shuts the entry out, for now
         return o;
       },
       [](auto&, auto& other) {
         return Readable("eine Datei mit dem ACL-Eintrag user:" + std::to_string(other.uid) +
                             ":r--",
                         0600);
       }},
      {"the other's file, 0600 (root's export > file of another user)",
       [](auto&, auto& other, auto& path) { return FileOf(path, other, 0600); },
       [](auto&, auto& other) { return Foreign("eine Datei von " + Of(other) + ", Modus 0600"); }},
      {"the other's file, 0600, deleted since it was opened",
       [](auto&, auto& other, auto& path) {
         Output o = FileOf(path, other, 0600);
         unlink(path.c_str());
         return o;
       },
       [](auto&, auto& other) {
         return Foreign("eine Datei ohne Namen von " + Of(other) + ", Modus 0600");
       }},
      {"a file of the user's, 0644, deleted since the other opened it",
       [](auto& self, auto&, auto& path) {
         Output o = FileOf(path, self, 0644);
         unlink(path.c_str());
         return o;
       },
       [](auto&, auto&) { return Readable("eine Datei ohne Namen", 0644); }},
      {"a file without a name that root made (memfd), 0600",
       [](auto&, auto&, auto&) {
         UniqueFd fd(memfd_create("keys", MFD_CLOEXEC));
         EXPECT_EQ(fchmod(fd.get(), 0600), 0);
         UniqueFd reader(dup(fd.get()));
         return Output{std::move(fd), std::move(reader), true};
       },
       passes},
      {"a file without a name that root made (memfd), as made: 0777",
       [](auto&, auto&, auto&) {
         UniqueFd fd(memfd_create("keys", MFD_CLOEXEC));
         UniqueFd reader(dup(fd.get()));
         return Output{std::move(fd), std::move(reader), true};
       },
       [](auto&, auto&) { return Readable("eine Datei ohne Namen", 0777); }},
      {"the other's FIFO, 0622, the other reading",
       [](auto&, auto& other, auto& path) { return FifoOf(path, other, 0622); },
       [](auto&, auto& other) {
         return Foreign("eine benannte Pipe von " + Of(other) + ", Modus 0622");
       }},
      {"the other's FIFO, 0622, without /proc",
       [](auto&, auto& other, auto& path) { return FifoOf(path, other, 0622); },
       [](auto&, auto& other) {
         return Foreign("eine benannte Pipe von " + Of(other) + ", Modus 0622");
       },
       true, true},
      {"a FIFO of the user's made under umask 022, the other reading",
       [](auto& self, auto&, auto& path) { return FifoOf(path, self, 0644); },
       [](auto&, auto&) { return Readable("eine benannte Pipe", 0644); }},
      {"a FIFO of the user's, 0600",
       [](auto& self, auto&, auto& path) { return FifoOf(path, self, 0600); }, passes},
      {"a pipe", [](auto&, auto&, auto&) { return Pipe(); }, passes},
      {"a pipe, without /proc", [](auto&, auto&, auto&) { return Pipe(); }, passes, true, true},
      {"the other's pipe (reached by root through /proc/PID/fd/N)",
       [](auto&, auto& other, auto&) { return PipeOf(other); },
       [](auto&, auto& other) { return Foreign("eine Pipe von " + Of(other)); }},
      {"a socket pair the user made", [](auto& self, auto&, auto&) { return SocketPairOf(self); },
       passes},
      {"a socket pair root made (root's, a stranger to another user)",
       [](auto&, auto&, auto&) { return SocketPairOf(Named("root")); }, rootsOwn},
      {"a socket to root's listener at a path",
       [](auto&, auto&, auto& path) { return SocketToAListenerAt(Named("root"), path); }, rootsOwn},
      {"a socket to root's listener at a path, a stale JOURNAL_STREAM",
       [](auto&, auto&, auto& path) { return SocketToAListenerAt(Named("root"), path); }, rootsOwn,
       true, false, Row::kStaleStream},
      {"a socket to root's listener at a path, JOURNAL_STREAM naming it",
       [](auto&, auto&, auto& path) { return SocketToAListenerAt(Named("root"), path); }, rootsOwn,
       true, false, Row::kStreamNamesIt},
      {"a socket to the journal, root's listener at /run/systemd/journal/stdout",
       [](auto&, auto&, auto&) {
         return SocketToRootAtSystemPath("/run", "/run/systemd/journal/stdout");
       },
       journal("/run/systemd/journal/stdout")},
      {"a socket to the journal, JOURNAL_STREAM naming it (StandardOutput=journal)",
       [](auto&, auto&, auto&) {
         return SocketToRootAtSystemPath("/run", "/run/systemd/journal/stdout");
       },
       journal("/run/systemd/journal/stdout"), true, false, Row::kStreamNamesIt},
      {"a datagram socket connected to root's /dev/log",
       [](auto&, auto&, auto&) { return SocketToRootAtSystemPath("/dev", "/dev/log", SOCK_DGRAM); },
       journal("/dev/log")},
      {"a socket to a process of the user's",
       [](auto& self, auto&, auto&) { return SocketToAProcessOf(self); }, passes},
      {"a socket to a process of the other's",
       [](auto&, auto& other, auto&) { return SocketToAProcessOf(other); },
       [](auto&, auto& other) {
         return Foreign("einen Socket zu einem Prozess von " + Of(other));
       }},
      {"a unix socket never connected",
       [](auto&, auto&, auto&) {
         return Output{UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), UniqueFd()};
       },
       [](auto&, auto&) { return Foreign("einen Socket ohne Gegenstelle"); }},
      {"a TCP connection over the loopback", [](auto&, auto&, auto&) { return TcpSocket(); },
       [](auto&, auto&) {
         return Foreign(
             "einen Netzwerk-Socket (Adressfamilie 2), dessen Gegenstelle sich nicht prüfen "
             "lässt");
       }},
      {"/dev/null",
       [](auto&, auto&, auto&) {
         return Output{UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC)), UniqueFd()};
       },
       passes, false},
      {"another device, /dev/random",
       [](auto&, auto&, auto&) {
         return Output{UniqueFd(open("/dev/random", O_WRONLY | O_CLOEXEC)), UniqueFd()};
       },
       [](auto&, auto&) { return Foreign("ein Gerät (Zeichengerät 1:8)"); }},
  };
  const Person root = Named("root");
  const Person other = Named("pwprotect-other");
  const Person nobody = Named("nobody");
  for (const auto& [self, stranger] : {std::pair{root, other}, std::pair{other, nobody}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", run by " + self.name);
      const std::string path = dir.path() + "/output";
      Output output = row.make(self, stranger, path);
      ASSERT_TRUE(output.out.valid());
      std::map<std::string, std::string> env;
      if (row.stream != Row::kNoStream) {
        // Stale: the stream of a service that started this one, here the
        // test's folder.
        struct stat st;
        ASSERT_EQ(row.stream == Row::kStreamNamesIt ? fstat(output.out.get(), &st)
                                                    : stat(dir.path().c_str(), &st),
                  0);
        env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      }
      const RunResult r = Export(self, output.out.get(), row.hideProc, env);
      output.out.Reset();
      std::string got;
      if (output.rewind) lseek(output.reader.get(), 0, SEEK_SET);
      if (output.reader.valid()) got = Drain(output.reader.get());
      const std::string refusal = row.refusal(self, stranger);
      if (refusal.empty()) {
        if (r.exitStatus != kSanitizerExit) {
          EXPECT_EQ(r.exitStatus, 0) << r.err;
        }
        EXPECT_EQ(r.err, "");
        if (row.readBack) {
          EXPECT_TRUE(got.starts_with("pwprotect-keys 1\npreferred ")) << got;
        }
      } else {
        if (r.exitStatus != kSanitizerExit) {
          EXPECT_EQ(r.exitStatus, 2);
        }
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(got, "") << "no key reached the reader";
      }
      fs::remove(path);
    }
  }
}

TEST(KeysTerminal, KeysNeverPassThroughATerminal) {
  struct Row {
    const char* command;
    bool stdinIsTerminal;  // else stdout is
    std::string refusal;
  } rows[] = {
      {"export", false,
       "pwprotect-keys: Die Schlüssel werden nicht auf ein Terminal geschrieben; leiten Sie "
       "die Ausgabe in ein Verschlüsselungsprogramm um.\n"},
      {"import", true,
       "pwprotect-keys: Die Schlüssel werden nicht von einem Terminal gelesen, wo sie sichtbar "
       "blieben; leiten Sie den Export über eine Pipe ein, z. B. age -d keys.age | "
       "pwprotect-keys import.\n"},
  };
  for (const Row& row : rows) {
    Machine m;
    m.Protect("secret");
    const std::string before = Snapshot(m.store.path());
    int master = -1, slave = -1;
    REQUIRE_OR_SKIP(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "a pseudo terminal");
    RunRequest request{.argv = {PWPROTECT_KEYS_BIN, row.command}, .env = m.store.Env()};
    request.path = ttyname(slave);
    if (row.stdinIsTerminal)
      request.stdinMode = StdinMode::kPath;
    else
      request.stdoutMode = StdoutMode::kPath;
    // A program that waits for typed keys is stopped after 5 seconds.
    RunningProcess running(request);
    std::atomic<bool> finished = false;
    std::thread guard([&] {
      for (int i = 0; i < 500 && !finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!finished) kill(running.pid(), SIGKILL);
    });
    const RunResult r = running.Finish();
    finished = true;
    guard.join();
    close(slave);
    EXPECT_EQ(r.exitStatus, 2) << row.command;
    EXPECT_EQ(r.out, "") << row.command;
    EXPECT_EQ(r.err, row.refusal);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[64];
    EXPECT_LE(read(master, buffer, sizeof buffer), 0) << "nothing reached the terminal";
    close(master);
    EXPECT_EQ(Snapshot(m.store.path()), before) << row.command;
  }
}
