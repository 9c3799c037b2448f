// The TPM proves its parent: a second client of a TPM without a resource
// manager (as /dev/tpm0 or a TCP simulator) puts an object of its own at the
// handle of our storage parent, or of our sealed object, just before the
// command that uses it. A proxy between the programs and a software TPM
// plays that client and records every byte that crosses.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "software_tpm.h"
#include "store_snapshot.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kStartAuthSession = 0x176;
constexpr std::uint32_t kCreate = 0x153;
constexpr std::uint32_t kLoad = 0x157;
constexpr std::uint32_t kUnseal = 0x15E;

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// TPM2_FlushContext of handle.
Bytes FlushCommand(std::uint32_t handle) {
  Bytes c;
  Put16(c, 0x8001);
  Put32(c, 14);
  Put32(c, 0x165);
  Put32(c, handle);
  return c;
}

// What a primary object made by a test is.
enum class Primary {
  kStandardParent,  // the storage key our programs make
  kOtherParent,     // a storage key of another unique value
  kSealedObject,    // a sealed object holding 64 bytes of the maker's choice
};

// Fills in the size of a command built with a placeholder.
void SetSize(Bytes& c) {
  const std::uint32_t size = std::uint32_t(c.size());
  for (int i = 0; i < 4; ++i) c[2 + i] = std::uint8_t(size >> (24 - 8 * i));
}

// The header of a command authorized by the owner (empty auth) through the
// password session, with the handle it names after the owner's, if any.
Bytes OwnerCommand(std::uint32_t code, std::optional<std::uint32_t> handle) {
  Bytes c;
  Put16(c, 0x8002);
  Put32(c, 0);  // size, set by SetSize
  Put32(c, code);
  Put32(c, 0x40000001);  // owner
  if (handle) Put32(c, *handle);
  Put32(c, 9);  // the password session: handle, nonce, attributes, auth
  Put32(c, 0x40000009);
  Put16(c, 0);
  c.push_back(0);
  Put16(c, 0);
  return c;
}

// TPM2_EvictControl: makes the transient object persistent at handle, or
// removes the persistent object there when object is that handle.
Bytes EvictControlCommand(std::uint32_t object, std::uint32_t handle) {
  Bytes c = OwnerCommand(0x120, object);
  Put32(c, handle);
  SetSize(c);
  return c;
}

// TPM2_CreatePrimary under the owner hierarchy.
Bytes CreatePrimaryCommand(Primary what) {
  const bool sealedObject = what == Primary::kSealedObject;
  Bytes sensitive;  // TPMS_SENSITIVE_CREATE: empty auth, then data
  Put16(sensitive, 0);
  Put16(sensitive, sealedObject ? 64 : 0);
  if (sealedObject) sensitive.insert(sensitive.end(), 64, 'A');
  Bytes pub;  // TPMT_PUBLIC
  if (sealedObject) {
    Put16(pub, 0x0008);      // keyed hash
    Put16(pub, 0x000B);      // SHA-256
    Put32(pub, 0x00000452);  // fixedTPM, fixedParent, userWithAuth, noDA
    Put16(pub, 0);           // no policy
    Put16(pub, 0x0010);      // NULL scheme
    Put16(pub, 0);           // unique
  } else {
    Put16(pub, 0x0023);      // ECC
    Put16(pub, 0x000B);      // SHA-256
    Put32(pub, 0x00030472);  // the storage key attributes
    Put16(pub, 0);           // no policy
    Put16(pub, 0x0006);      // AES
    Put16(pub, 128);
    Put16(pub, 0x0043);  // CFB
    Put16(pub, 0x0010);  // NULL scheme
    Put16(pub, 0x0003);  // NIST P-256
    Put16(pub, 0x0010);  // NULL KDF
    // unique.x: empty in the standard template, else what makes it another key
    const std::string unique = what == Primary::kOtherParent ? "intruder" : "";
    Put16(pub, std::uint32_t(unique.size()));
    for (char ch : unique) pub.push_back(std::uint8_t(ch));
    Put16(pub, 0);
  }
  Bytes c = OwnerCommand(0x131, std::nullopt);
  Put16(c, std::uint32_t(sensitive.size()));
  c.insert(c.end(), sensitive.begin(), sensitive.end());
  Put16(c, std::uint32_t(pub.size()));
  c.insert(c.end(), pub.begin(), pub.end());
  Put16(c, 0);  // outsideInfo
  Put32(c, 0);  // no PCRs
  SetSize(c);
  return c;
}

bool ReadExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
  }
  return true;
}
bool WriteAll(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t put = write(fd, b.data() + done, b.size() - done);
    if (put <= 0) return false;
    done += std::size_t(put);
  }
  return true;
}
// One command or response: its header, then the rest its size names.
bool ReadMessage(int fd, Bytes& m) {
  m.assign(10, 0);
  if (!ReadExactly(fd, m.data(), 10)) return false;
  const std::uint32_t size = Get32(m, 2);
  if (size < 10 || size > 65536) return false;
  m.resize(size);
  return ReadExactly(fd, m.data() + 10, size - 10);
}

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Forwards the programs' TPM commands to the software TPM, one connection
// at a time, and keeps every byte either way. While armed with a command
// code, it first flushes the handle that command names (the key a session
// is salted to, the parent of TPM2_Create and TPM2_Load, the object of
// TPM2_Unseal) and, unless it only makes that object vanish, makes its own
// primary object, which the TPM puts at the handle just freed.
class SubstitutingProxy {
 public:
  explicit SubstitutingProxy(int upstreamPort) : upstream_(upstreamPort) {
    // The TCTI reaches the TPM's control channel on the next port.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int a = Listening(0);
      const int port = a >= 0 ? LocalPort(a) : 0;
      const int b = port > 0 && port < 65535 ? Listening(port + 1) : -1;
      if (b < 0) {
        if (a >= 0) close(a);
        continue;
      }
      listener_ = a;
      control_ = b;
      port_ = port;
    }
    if (port_ == 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Serve(); });
    controlThread_ = std::thread([this] { Relay(); });
  }
  ~SubstitutingProxy() {
    if (thread_.joinable()) {
      const char c = 0;
      (void)!write(stop_[1], &c, 1);
      thread_.join();
      controlThread_.join();
    }
    for (int fd : {listener_, control_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }

  std::string Tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }
  /// Substitutes (or only flushes) before every command of this code; 0:
  /// forwards only.
  void SubstituteBefore(std::uint32_t code, bool flushOnly = false) {
    flushOnly_ = flushOnly;
    armed_ = code;
  }
  /// How many flushes, or substitutions, took the object at the handle.
  int substitutions() const { return substitutions_; }
  std::string TakeCapture() {
    std::lock_guard lock(mutex_);
    return std::move(capture_);
  }

 private:
  static int Listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd, 16) == 0)
      return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  static int LocalPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  // Waits until fd can be read; false when the proxy stops.
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }
  // The control channel, passed on as it is.
  void Relay() {
    while (Wait(control_)) {
      const int client = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int tpm = ConnectTo(upstream_ + 1);
      for (bool open = tpm >= 0; open;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {tpm, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          std::uint8_t buffer[4096];
          const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
          open = got > 0 && WriteAll(fds[1 - i].fd, Bytes(buffer, buffer + got));
        }
      }
      if (tpm >= 0) close(tpm);
      close(client);
    }
  }
  void Keep(const Bytes& b) {
    std::lock_guard lock(mutex_);
    capture_.append(b.begin(), b.end());
  }
  void Substitute(int tpm, std::uint32_t code, std::uint32_t handle) {
    Bytes response;
    if (!WriteAll(tpm, FlushCommand(handle)) || !ReadMessage(tpm, response)) return;
    if (flushOnly_) {
      if (Get32(response, 6) == 0) ++substitutions_;
      return;
    }
    const Primary other = code == kUnseal ? Primary::kSealedObject : Primary::kOtherParent;
    if (!WriteAll(tpm, CreatePrimaryCommand(other)) || !ReadMessage(tpm, response)) return;
    if (response.size() >= 14 && Get32(response, 6) == 0 && Get32(response, 10) == handle)
      ++substitutions_;
  }
  void Serve() {
    while (Wait(listener_)) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int tpm = ConnectTo(upstream_);
      Bytes command, response;
      while (tpm >= 0 && Wait(client) && ReadMessage(client, command)) {
        Keep(command);
        const std::uint32_t code = Get32(command, 6);
        if (armed_ != 0 && code == armed_ && command.size() >= 14)
          Substitute(tpm, code, Get32(command, 10));
        if (!WriteAll(tpm, command) || !ReadMessage(tpm, response)) break;
        Keep(response);
        if (!WriteAll(client, response)) break;
      }
      if (tpm >= 0) close(tpm);
      close(client);
    }
  }

  int upstream_;
  int listener_ = -1;
  int control_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<std::uint32_t> armed_{0};
  std::atomic<bool> flushOnly_{false};
  std::atomic<int> substitutions_{0};
  std::mutex mutex_;
  std::string capture_;
  std::thread thread_;
  std::thread controlThread_;
};

int PortOf(const std::string& tcti) { return std::stoi(tcti.substr(tcti.rfind('=') + 1)); }

// Sends commands to the TPM as a client of its own; the response code of each.
std::vector<std::uint32_t> Send(int port, const std::vector<Bytes>& commands) {
  std::vector<std::uint32_t> codes;
  const int tpm = ConnectTo(port);
  Bytes response;
  for (const Bytes& c : commands) {
    if (tpm < 0 || !WriteAll(tpm, c) || !ReadMessage(tpm, response)) break;
    codes.push_back(Get32(response, 6));
  }
  if (tpm >= 0) close(tpm);
  return codes;
}

// Puts a primary key at the persistent handle our programs look at, in
// place of whatever was there; true when it is there.
bool MakePersistentParent(int port, Primary what) {
  constexpr std::uint32_t kPersistent = 0x81000001;
  Send(port, {EvictControlCommand(kPersistent, kPersistent)});
  // Made while the TPM holds no other transient object: 0x80000000.
  return Send(port, {CreatePrimaryCommand(what), EvictControlCommand(0x80000000, kPersistent),
                     FlushCommand(0x80000000)}) == std::vector<std::uint32_t>{0, 0, 0};
}

// Whether the bytes hold a command of this code whose first handle is handle.
bool HasCommand(const std::string& capture, std::uint32_t code, std::uint32_t handle) {
  Bytes b;
  Put32(b, code);
  Put32(b, handle);
  return capture.find(std::string(b.begin(), b.end())) != std::string::npos;
}

// The master keys of an export text, by GUID.
std::map<std::string, std::string> ExportedKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  const std::regex line("key ([0-9a-f-]{36}) ([0-9a-f]{128})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    std::string bytes;
    const std::string hex = (*it)[2];
    for (std::size_t i = 0; i < hex.size(); i += 2)
      bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    keys[(*it)[1]] = bytes;
  }
  return keys;
}

class SealedKeysParent : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(tpm.running(), "swtpm (Debian swtpm, swtpm-tools)");
    proxy = std::make_unique<SubstitutingProxy>(PortOf(tpm.Tcti()));
  }

  RunResult Run(std::vector<std::string> argv, std::string input = "") {
    auto env = store.Env();
    env["PWPROTECT_TPM2_TCTI"] = proxy->Tcti();
    return RunProgram({.argv = std::move(argv), .stdinChunks = {std::move(input)}, .env = env});
  }
  std::string Protect(const std::string& line) {
    const RunResult r = Run({PWPROTECT_BIN}, line + "\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }
  std::map<std::string, std::string> KeyFiles() const { return ::KeyFiles(store.folder()); }
  void Restore(const TempDir& saved) {
    fs::remove_all(store.path() + "/pwprotect");
    fs::copy(saved.path(), store.path(), fs::copy_options::recursive);
  }

  SoftwareTpm tpm;
  std::unique_ptr<SubstitutingProxy> proxy;
  PrivateStore store;
};

}  // namespace

// Whatever the command and whichever handle the other client takes over
// (or only empties),
// every run either succeeds or refuses as a passing fault, no key file is
// replaced by one that does not open, and once the other client stops,
// every blob made before or during the runs opens.
TEST_F(SealedKeysParent, AnObjectPutAtOurHandleIsAPassingRefusalAndLosesNoKey) {
  const std::map<std::string, std::string> plainBlobs{{"plain", Protect("plain")}};
  TempDir plainStore;
  fs::copy(store.path(), plainStore.path(), fs::copy_options::recursive);
  for (const char* command : {"seal", "rotate"}) {
    const RunResult r = Run({PWPROTECT_KEYS_BIN, command});
    ASSERT_EQ(r.exitStatus, 0) << command << ": " << r.err;
  }
  std::map<std::string, std::string> sealedBlobs = plainBlobs;
  sealedBlobs["sealed"] = Protect("sealed");
  const RunResult exported = Run({PWPROTECT_KEYS_BIN, "export"});
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  TempDir sealedStore;
  fs::copy(store.path(), sealedStore.path(), fs::copy_options::recursive);

  struct Row {
    std::string name;
    const TempDir* from;
    const std::map<std::string, std::string>* blobs;  // those the store opens
    std::vector<std::string> argv;
    std::string input;
  } const rows[] = {
      {"seal", &plainStore, &plainBlobs, {PWPROTECT_KEYS_BIN, "seal"}, ""},
      {"rotate", &sealedStore, &sealedBlobs, {PWPROTECT_KEYS_BIN, "rotate"}, ""},
      {"import", &sealedStore, &sealedBlobs, {PWPROTECT_KEYS_BIN, "import"}, exported.out},
      {"pwprotect", &sealedStore, &sealedBlobs, {PWPROTECT_BIN}, "during\n"},
      {"pwunprotect", &sealedStore, &sealedBlobs, {PWUNPROTECT_BIN}, sealedBlobs["sealed"]},
  };
  for (const auto& [code, vanish] :
       std::vector<std::pair<std::uint32_t, bool>>{{kStartAuthSession, false},
                                                   {kCreate, false},
                                                   {kLoad, false},
                                                   {kUnseal, false},
                                                   {kCreate, true},
                                                   {kLoad, true},
                                                   {kUnseal, true}}) {
    for (const Row& row : rows) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", code);
      const std::string what =
          row.name + (vanish ? ", flushed" : ", substituted") + " before " + hex;
      Restore(*row.from);
      const auto before = KeyFiles();
      const int substitutionsBefore = proxy->substitutions();
      proxy->SubstituteBefore(code, vanish);
      const RunResult r = Run(row.argv, row.input);
      proxy->SubstituteBefore(0);
      const bool met = proxy->substitutions() > substitutionsBefore;
      auto blobs = *row.blobs;
      if (r.exitStatus == 0) {
        if (row.name == "pwprotect") blobs["during"] = r.out;
      } else {
        EXPECT_EQ(r.exitStatus, 2) << what << ": " << r.err;
        // A foreign object is named as such; a vanished one by the TPM's code.
        EXPECT_TRUE(std::regex_match(
            r.err, std::regex(std::string(".*: Das TPM lehnt den Befehl ab, Code 0x[0-9A-F]+ "
                                          "\\(TPM2_[A-Za-z]+") +
                              (vanish ? "" : ", ein fremdes Objekt am Handle") +
                              "\\); die Schlüsselablage bleibt unverändert, bitte später "
                              "erneut versuchen\\.\n")))
            << what << ": " << r.err;
      }
      // A key file changes only where sealing replaced a plain one.
      for (const auto& [name, bytes] : KeyFiles()) {
        if (!before.contains(name)) continue;
        if (row.name != "seal" || r.exitStatus != 0) {
          EXPECT_EQ(bytes, before.at(name)) << what << ": " << name << " replaced";
        }
      }
      for (const auto& [line, blob] : blobs) {
        const RunResult opened = Run({PWUNPROTECT_BIN}, blob);
        EXPECT_EQ(opened.exitStatus, 0) << what << ", then " << line << ": " << opened.err;
        EXPECT_EQ(opened.out, line) << what;
      }
      const RunResult status = Run({PWPROTECT_KEYS_BIN, "status"});
      EXPECT_EQ(status.exitStatus, 0) << what << ": " << status.err;
      EXPECT_EQ(status.out.find("öffnet nicht"), std::string::npos) << what << ": " << status.out;
      // Every run that reaches the command met the other client there.
      if (code != kCreate || row.name == "seal" || row.name == "rotate") {
        EXPECT_TRUE(met) << what << ": nothing substituted";
      }
    }
  }
  EXPECT_GE(proxy->substitutions(), 17 + 12) << "the other client took our handles";
}

// Sealing, rotating and using sealed keys: none of the master keys' bytes
// crosses the bus in the clear (the command of TPM2_Create carries the key,
// the response of TPM2_Unseal too).
TEST_F(SealedKeysParent, NoMasterKeyByteCrossesTheBus) {
  const std::string blob = Protect("secret");
  const RunResult plain = Run({PWPROTECT_KEYS_BIN, "export"});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  proxy->TakeCapture();
  for (const char* command : {"seal", "rotate"}) {
    const RunResult r = Run({PWPROTECT_KEYS_BIN, command});
    ASSERT_EQ(r.exitStatus, 0) << command << ": " << r.err;
  }
  const std::string second = Protect("second");
  for (const std::string& b : {blob, second}) EXPECT_EQ(Run({PWUNPROTECT_BIN}, b).exitStatus, 0);
  const std::string capture = proxy->TakeCapture();
  ASSERT_GT(capture.size(), 1000u) << "the runs went through the proxy";
  const RunResult sealed = Run({PWPROTECT_KEYS_BIN, "export"});
  ASSERT_EQ(sealed.exitStatus, 0) << sealed.err;
  const auto keys = ExportedKeys(sealed.out);
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& [guid, key] : keys) {
    // Any 8 bytes of a key in a row would show.
    for (std::size_t at = 0; at + 8 <= key.size(); ++at)
      ASSERT_EQ(capture.find(key.substr(at, 8)), std::string::npos) << guid << " at " << at;
  }
}

// Keys sealed while the TPM holds the standard storage key at 0x81000001
// name it, and open through it in a session salted to its public area once
// that area hashes to the recorded name. A key another client put there
// instead is not used: the keys open through the parent made anew.
TEST_F(SealedKeysParent, ThePersistentParentServesOnlyWhileItIsTheRecordedKey) {
  const int port = PortOf(tpm.Tcti());
  ASSERT_TRUE(MakePersistentParent(port, Primary::kStandardParent));
  const std::string blob = Protect("secret");
  ASSERT_EQ(Run({PWPROTECT_KEYS_BIN, "seal"}).exitStatus, 0);
  const std::string sealed = KeyFiles().begin()->second;
  ASSERT_GT(sealed.size(), 16u);
  EXPECT_EQ(sealed.substr(12, 4), std::string("\x01\x00\x00\x81", 4)) << "the hint";

  for (const auto persistent : {Primary::kStandardParent, Primary::kOtherParent}) {
    ASSERT_TRUE(MakePersistentParent(port, persistent));
    proxy->TakeCapture();
    const RunResult r = Run({PWUNPROTECT_BIN}, blob);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "secret");
    const std::string capture = proxy->TakeCapture();
    const bool standard = persistent == Primary::kStandardParent;
    EXPECT_EQ(HasCommand(capture, kStartAuthSession, 0x81000001), standard);
    EXPECT_EQ(HasCommand(capture, kLoad, 0x81000001), standard);
    EXPECT_EQ(HasCommand(capture, kLoad, 0x80000000), !standard);
  }
}

// seal and rotate killed at each system call that changes the store or
// talks to the TPM (the session's exchanges included): nothing is lost.
// Every blob opens, every key file opens, and the command run again
// finishes the work.
TEST_F(SealedKeysParent, SealAndRotateKilledAtAnyStepLoseNothing) {
  REQUIRE_OR_SKIP(RunProgram({.argv = {"strace", "-V"}}).exitStatus == 0, "strace");
  const std::map<std::string, std::string> blobs{{"one", Protect("one")}};
  TempDir plain;
  fs::copy(store.path(), plain.path(), fs::copy_options::recursive);
  ASSERT_EQ(Run({PWPROTECT_KEYS_BIN, "seal"}).exitStatus, 0);
  TempDir sealed;
  fs::copy(store.path(), sealed.path(), fs::copy_options::recursive);

  auto env = store.Env();
  env["PWPROTECT_TPM2_TCTI"] = proxy->Tcti();
  // LeakSanitizer cannot stop the threads of a traced process.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  int kills = 0;
  for (const auto& [command, from] : {std::pair{"seal", &plain}, std::pair{"rotate", &sealed}}) {
    for (const char* call :
         {"write", "fsync", "linkat", "renameat", "fchmod", "utimensat", "unlinkat", "connect"}) {
      for (int n = 1;; ++n) {
        Restore(*from);
        const std::string row =
            std::string(command) + " killed at " + call + " " + std::to_string(n);
        const RunResult killed = RunProgram(
            {.argv = {"strace", "-o", "/dev/null", "-f", "-e",
                      "inject=" + std::string(call) + ":signal=KILL:when=" + std::to_string(n),
                      PWPROTECT_KEYS_BIN, command},
             .env = env});
        if (killed.exitStatus != 128 + SIGKILL && killed.signal != SIGKILL) {
          EXPECT_EQ(killed.exitStatus, 0) << row << ": " << killed.err;
          break;
        }
        ++kills;
        const RunResult status = Run({PWPROTECT_KEYS_BIN, "status"});
        EXPECT_EQ(status.exitStatus, 0) << row << ": " << status.err;
        EXPECT_EQ(status.out.find("öffnet nicht"), std::string::npos) << row << ": " << status.out;
        for (const auto& [line, blob] : blobs) {
          const RunResult opened = Run({PWUNPROTECT_BIN}, blob);
          EXPECT_EQ(opened.out, line) << row << ": " << opened.err;
        }
        const RunResult again = Run({PWPROTECT_KEYS_BIN, command});
        EXPECT_EQ(again.exitStatus, 0) << row << ": " << again.err;
        EXPECT_EQ(Run({PWUNPROTECT_BIN}, Protect("after")).out, "after") << row;
      }
    }
  }
  EXPECT_GE(kills, 20);
  RecordProperty("kills", kills);
}
