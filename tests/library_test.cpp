// libpwprotect through its public interface: round trips, every argument it
// refuses and the code and line it gives, the lines the programs print for
// the same refusal, blobs the programs open and the other way round, and a
// rotation noticed by an open context.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "library_test_support.h"
#include "process_runner.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(LibraryTest, RoundTrips) {
  struct Row {
    const char* name;
    Bytes data;
    Bytes entropy;
    const char* description;
    std::string expectedDescription;
  };
  const Row rows[] = {
      {"empty data at a real pointer", {}, {}, nullptr, ""},
      {"bytes with zeros", {0, 1, 0xFF, 0, 0x80}, {}, "psw", "psw"},
      {"description beyond ASCII", BytesOf("geheim"), {}, "Schlüssel ✓ 𝄞", "Schlüssel ✓ 𝄞"},
      {"one MiB", Bytes(1 << 20, 0xA5), {}, "", ""},
      {"entropy", BytesOf("geheim"), BytesOf("salz"), "mit Entropie", "mit Entropie"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes blob = Protect(row.data, row.entropy, row.description);
    ASSERT_FALSE(blob.empty());

    unsigned char* data = nullptr;
    std::size_t size = 0;
    char* description = nullptr;
    pwp_error error{};
    ASSERT_EQ(pwp_unprotect(context(), blob.data(), blob.size(),
                            row.entropy.empty() ? nullptr : row.entropy.data(), row.entropy.size(),
                            PWP_UI_FORBIDDEN, &data, &size, &description, &error),
              PWP_OK)
        << error.message;
    Owned<unsigned char> heldData(data);
    Owned<char> heldDescription(description);
    EXPECT_EQ(Bytes(data, data + size), row.data);
    EXPECT_EQ(data[size], 0) << "the data is followed by a zero byte";
    EXPECT_EQ(std::string(description), row.expectedDescription);

    // Into the caller's buffer of exactly the size.
    Bytes buffer(row.data.size() + 1, 0xEE);
    std::size_t written = 0;
    ASSERT_EQ(pwp_unprotect_into(context(), blob.data(), blob.size(),
                                 row.entropy.empty() ? nullptr : row.entropy.data(),
                                 row.entropy.size(), 0, buffer.data(), row.data.size(), &written,
                                 &error),
              PWP_OK)
        << error.message;
    EXPECT_EQ(written, row.data.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written), row.data);
    EXPECT_EQ(buffer.back(), 0xEE) << "nothing written past the data";
  }
}

TEST_F(LibraryTest, EntropyIsNeededToOpen) {
  const Bytes blob = Protect(BytesOf("geheim"), BytesOf("salz"));
  for (const Bytes& other : {Bytes{}, BytesOf("salt"), BytesOf("salz!")}) {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    pwp_error error{};
    EXPECT_EQ(pwp_unprotect(context(), blob.data(), blob.size(),
                            other.empty() ? nullptr : other.data(), other.size(), 0, &data, &size,
                            nullptr, &error),
              PWP_ERR_NOT_OPENED);
    EXPECT_EQ(data, nullptr);
  }
}

// Every call the library refuses, with the code, and the line where it is
// the library's own.
TEST_F(LibraryTest, Refusals) {
  const Bytes blob = Protect(BytesOf("geheim"));
  Bytes altered = blob;
  altered.back() ^= 1;
  const Bytes garbage = BytesOf("not a blob at all");
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  std::size_t outSize = 99;
  char* text = reinterpret_cast<char*>(1);
  pwp_context* opened = reinterpret_cast<pwp_context*>(1);
  unsigned char small[3] = {7, 7, 7};

  struct Row {
    const char* name;
    std::function<pwp_code(pwp_error*)> call;
    pwp_code code;
    const char* message;  // null: the service's line, tested against the programs
  };
  pwp_context* const c = context();
  const Row rows[] = {
      {"open without a place for the context",
       [&](pwp_error* e) { return pwp_open(nullptr, 0, e); }, PWP_ERR_INVALID_ARGUMENT,
       "The call is refused: a pointer it needs is null, or it names a flag it does not take."},
      {"open with a flag", [&](pwp_error* e) { return pwp_open(&opened, PWP_UI_FORBIDDEN, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"protect without a context",
       [&](pwp_error* e) { return pwp_protect(nullptr, "x", 1, nullptr, 0, nullptr, 0, &out, &outSize, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"protect without data",
       [&](pwp_error* e) { return pwp_protect(c, nullptr, 0, nullptr, 0, nullptr, 0, &out, &outSize, e); },
       PWP_ERR_EMPTY_DATA, "The input is empty; there is nothing to protect."},
      {"protect with an unknown flag",
       [&](pwp_error* e) { return pwp_protect(c, "x", 1, nullptr, 0, nullptr, 0x2, &out, &outSize, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"protect for the machine",
       [&](pwp_error* e) {
         return pwp_protect(c, "x", 1, nullptr, 0, nullptr, PWP_LOCAL_MACHINE, &out, &outSize, e);
       },
       PWP_ERR_MACHINE_SCOPE,
       "A machine scope does not exist here: keys belong to the user who runs the program."},
      {"protect without a place for the blob",
       [&](pwp_error* e) { return pwp_protect(c, "x", 1, nullptr, 0, nullptr, 0, nullptr, &outSize, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"protect with entropy counted but not given",
       [&](pwp_error* e) { return pwp_protect(c, "x", 1, nullptr, 4, nullptr, 0, &out, &outSize, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"protect with a description that is not UTF-8",
       [&](pwp_error* e) { return pwp_protect(c, "x", 1, nullptr, 0, "\xC3(", 0, &out, &outSize, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"unprotect something else",
       [&](pwp_error* e) {
         return pwp_unprotect(c, garbage.data(), garbage.size(), nullptr, 0, 0, &out, &outSize, nullptr, e);
       },
       PWP_ERR_MALFORMED_BLOB, nullptr},
      {"unprotect an altered blob",
       [&](pwp_error* e) {
         return pwp_unprotect(c, altered.data(), altered.size(), nullptr, 0, 0, &out, &outSize, nullptr, e);
       },
       PWP_ERR_NOT_OPENED, nullptr},
      {"unprotect without a place for the data",
       [&](pwp_error* e) {
         return pwp_unprotect(c, blob.data(), blob.size(), nullptr, 0, 0, nullptr, &outSize, nullptr, e);
       },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"unprotect with a flag it does not take",
       [&](pwp_error* e) {
         return pwp_unprotect(c, blob.data(), blob.size(), nullptr, 0, 0x100, &out, &outSize, nullptr, e);
       },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"unprotect into a buffer too small",
       [&](pwp_error* e) {
         return pwp_unprotect_into(c, blob.data(), blob.size(), nullptr, 0, 0, small, sizeof small,
                                   &outSize, e);
       },
       PWP_ERR_BUFFER_TOO_SMALL,
       "The buffer is too small for the opened data; nothing was written into it."},
      {"protect an empty text", [&](pwp_error* e) { return pwp_protect_text(c, "", 0, &text, e); },
       PWP_ERR_EMPTY_DATA, nullptr},
      {"protect a text that is not UTF-8",
       [&](pwp_error* e) { return pwp_protect_text(c, "\xFF\xFE", 2, &text, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
      {"unprotect a text that is not hex",
       [&](pwp_error* e) { return pwp_unprotect_text(c, "0G", &text, e); }, PWP_ERR_MALFORMED_BLOB,
       "The input is not hex text (odd length or foreign characters)."},
      {"unprotect a text without a place for it",
       [&](pwp_error* e) { return pwp_unprotect_text(c, "00", nullptr, e); },
       PWP_ERR_INVALID_ARGUMENT, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    out = reinterpret_cast<unsigned char*>(1);
    text = reinterpret_cast<char*>(1);
    opened = reinterpret_cast<pwp_context*>(1);
    pwp_error error{};
    EXPECT_EQ(row.call(&error), row.code);
    EXPECT_EQ(error.code, row.code);
    EXPECT_NE(error.message[0], '\0');
    EXPECT_EQ(std::strchr(error.message, '\n'), nullptr);
    if (row.message != nullptr) {
      EXPECT_STREQ(error.message, row.message);
    }
    EXPECT_EQ(row.call(nullptr), row.code) << "the error struct is optional";
    // Nothing is handed out on a refusal.
    if (out != reinterpret_cast<unsigned char*>(1)) {
      EXPECT_EQ(out, nullptr);
    }
    if (text != reinterpret_cast<char*>(1)) {
      EXPECT_EQ(text, nullptr);
    }
    if (opened != reinterpret_cast<pwp_context*>(1)) {
      EXPECT_EQ(opened, nullptr);
    }
  }
  EXPECT_EQ(outSize, 6u) << "a buffer too small learns the size it needs";
  EXPECT_EQ(Bytes(small, small + 3), (Bytes{7, 7, 7})) << "and gets nothing written";
}

TEST_F(LibraryTest, SuccessLeavesTheErrorAlone) {
  pwp_error error{};
  error.code = PWP_ERR_SYSTEM;
  error.system_error = 77;
  std::strcpy(error.message, "left alone");
  char* hex = nullptr;
  ASSERT_EQ(pwp_protect_text(context(), "a", 1, &hex, &error), PWP_OK);
  Owned<char> held(hex);
  EXPECT_EQ(error.code, PWP_ERR_SYSTEM);
  EXPECT_EQ(error.system_error, 77);
  EXPECT_STREQ(error.message, "left alone");
}

// The programs open what the library makes, the library what the programs
// make, text beyond ASCII included.
TEST_F(LibraryTest, ProgramsAndLibraryOpenEachOthersText) {
  const std::string secret = "pässwörd ✓ 𝄞";
  char* hex = nullptr;
  pwp_error error{};
  ASSERT_EQ(pwp_protect_text(context(), secret.data(), secret.size(), &hex, &error), PWP_OK)
      << error.message;
  Owned<char> heldHex(hex);
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", home()}, {"LC_ALL", "C.UTF-8"}};
  const RunResult opened =
      RunProgram({.argv = {PWUNPROTECT_BIN}, .stdinChunks = {std::string(hex) + "\n"}, .env = env});
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  EXPECT_EQ(opened.out, secret);

  const RunResult made =
      RunProgram({.argv = {PWPROTECT_BIN}, .stdinChunks = {secret + "\n"}, .env = env});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  char* text = nullptr;
  ASSERT_EQ(pwp_unprotect_text(context(), ("  " + made.out + "\r\n").c_str(), &text, &error),
            PWP_OK)
      << error.message;
  Owned<char> heldText(text);
  EXPECT_EQ(std::string(text), secret);
}

// The library's line for a refusal is the line pwunprotect prints for it,
// without the program's name and the line end.
TEST_F(LibraryTest, RefusalLinesAreThePrograms) {
  char* hex = nullptr;
  ASSERT_EQ(pwp_protect_text(context(), "a", 1, &hex, nullptr), PWP_OK);
  std::string good(hex);
  pwp_free(hex);
  std::string altered = good;
  altered.back() = altered.back() == '0' ? '1' : '0';
  const std::string keyPath = [&] {
    std::string folder = home() + "/pwprotect/protect";
    return folder + "/" + ReadFile(folder + "/Preferred").substr(0, 36);
  }();

  struct Row {
    const char* name;
    std::string hex;
    std::function<void()> before;
    pwp_code code;
  };
  const Row rows[] = {
      {"not hex", "ABC", [] {}, PWP_ERR_MALFORMED_BLOB},
      {"not a blob", "00112233", [] {}, PWP_ERR_MALFORMED_BLOB},
      {"altered", altered, [] {}, PWP_ERR_NOT_OPENED},
      {"a key others may read", good, [&] { ::chmod(keyPath.c_str(), 0644); },
       PWP_ERR_UNSAFE_STORE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    // A fresh context, so that no cached key hides the store's state.
    pwp_context* fresh = nullptr;
    ASSERT_EQ(pwp_open(&fresh, 0, nullptr), PWP_OK);
    char* text = nullptr;
    pwp_error error{};
    EXPECT_EQ(pwp_unprotect_text(fresh, row.hex.c_str(), &text, &error), row.code);
    pwp_close(fresh);
    const RunResult program = RunProgram(
        {.argv = {PWUNPROTECT_BIN},
         .stdinChunks = {row.hex + "\n"},
         .env = {{"XDG_DATA_HOME", home()}, {"LC_ALL", "C.UTF-8"}, {"LANGUAGE", ""}}});
    EXPECT_EQ(program.exitStatus, 2);
    EXPECT_EQ("pwunprotect: " + std::string(error.message) + "\n", program.err);
  }
}

// A rotation while a context is open: the next blob names the new key, and
// the blobs of the old key still open.
TEST_F(LibraryTest, RotationIsNoticed) {
  const Bytes before = Protect(BytesOf("vorher"));
  const RunResult rotated = RunProgram(
      {.argv = {PWPROTECT_KEYS_BIN, "rotate"}, .env = {{"XDG_DATA_HOME", home()}}});
  ASSERT_EQ(rotated.exitStatus, 0) << rotated.err;
  const Bytes after = Protect(BytesOf("nachher"));
  EXPECT_NE(KeyGuidOf(after), KeyGuidOf(before));
  EXPECT_EQ(Unprotect(before), BytesOf("vorher"));
  EXPECT_EQ(Unprotect(after), BytesOf("nachher"));

  // The programs use the new key too.
  const RunResult made = RunProgram({.argv = {PWPROTECT_BIN},
                                     .stdinChunks = {"x\n"},
                                     .env = {{"XDG_DATA_HOME", home()}}});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(made.out.substr(48, 32), [&] {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : KeyGuidOf(after)) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return hex;
  }());
}

// The language of a context's lines is the one the environment named when
// it was opened: pwunprotect's line in that language, whatever the
// environment says later.
TEST_F(LibraryTest, LinesSpeakTheLanguageNamedAtOpening) {
  ::setenv("LANGUAGE", "de", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  pwp_context* german = nullptr;
  ASSERT_EQ(pwp_open(&german, 0, nullptr), PWP_OK);
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  char* text = nullptr;
  pwp_error error{};
  EXPECT_EQ(pwp_unprotect_text(german, "0G", &text, &error), PWP_ERR_MALFORMED_BLOB);
  pwp_close(german);
  EXPECT_STREQ(error.message, "Die Eingabe ist kein Hex-Text (ungerade Länge oder fremde Zeichen).");
  const RunResult program = RunProgram({.argv = {PWUNPROTECT_BIN},
                                        .stdinChunks = {"0G\n"},
                                        .env = {{"LANGUAGE", "de"}, {"LC_ALL", "C.UTF-8"}}});
  EXPECT_EQ(program.err, "pwunprotect: " + std::string(error.message) + "\n");

  // The context opened before in an English environment stays English.
  EXPECT_EQ(pwp_unprotect_text(context(), "0G", &text, &error), PWP_ERR_MALFORMED_BLOB);
  EXPECT_STREQ(error.message, "The input is not hex text (odd length or foreign characters).");
}

// A key once met is kept by GUID: blobs keep opening in a context that has
// met their key when its file is gone, while a fresh context, and every
// protect (which looks at the store each time), see that it is gone.
TEST_F(LibraryTest, KeysAreCachedByGuid) {
  const Bytes blob = Protect(BytesOf("geheim"));
  ASSERT_EQ(Unprotect(blob), BytesOf("geheim"));
  const std::string folder = home() + "/pwprotect/protect/";
  ASSERT_EQ(::unlink((folder + ReadFile(folder + "Preferred").substr(0, 36)).c_str()), 0);
  EXPECT_EQ(Unprotect(blob), BytesOf("geheim"));

  unsigned char* out = nullptr;
  std::size_t size = 0;
  pwp_error error{};
  EXPECT_NE(pwp_protect(context(), "x", 1, nullptr, 0, nullptr, 0, &out, &size, &error), PWP_OK);
  pwp_context* fresh = nullptr;
  ASSERT_EQ(pwp_open(&fresh, 0, nullptr), PWP_OK);
  EXPECT_NE(pwp_unprotect(fresh, blob.data(), blob.size(), nullptr, 0, 0, &out, &size, nullptr,
                          &error),
            PWP_OK);
  pwp_close(fresh);
}

TEST(LibraryVersion, IsTheProjects) {
  EXPECT_EQ(pwp_version(), static_cast<unsigned long>(PWP_VERSION_NUMBER));
  EXPECT_STREQ(pwp_version_string(), PWPROTECT_VERSION);
  EXPECT_STREQ(pwp_code_name(PWP_ERR_NOT_OPENED), "PWP_ERR_NOT_OPENED");
  EXPECT_STREQ(pwp_code_name(static_cast<pwp_code>(23)), "PWP_ERR_UNKNOWN");
}

}  // namespace

namespace {

// Bytes placed at the very end of a readable page, with a page no access
// reaches right behind them: reading one byte past them is SIGSEGV.
class BeforeAGuardPage {
 public:
  explicit BeforeAGuardPage(const Bytes& bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    map_ = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap");
    size_ = 2 * page;
    mprotect(static_cast<unsigned char*>(map_) + page, page, PROT_NONE);
    at_ = static_cast<unsigned char*>(map_) + page - bytes.size();
    std::memcpy(at_, bytes.data(), bytes.size());
  }
  ~BeforeAGuardPage() { munmap(map_, size_); }
  BeforeAGuardPage(const BeforeAGuardPage&) = delete;
  BeforeAGuardPage& operator=(const BeforeAGuardPage&) = delete;
  unsigned char* data() const { return at_; }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  unsigned char* at_ = nullptr;
};

}  // namespace

// Every size argument beyond what an object or a blob's 32-bit field can be
// is refused at the door, before a byte behind its pointer is read: the
// bytes lie before a guard page, so a read past them would end this test by
// SIGSEGV. SIZE_MAX is what "len - 1" of an empty buffer gives.
TEST_F(LibraryTest, EverySizeBeyondWhatCanBeIsRefusedBeforeAByteIsRead) {
  const Bytes made = Protect(BytesOf("geheim"));
  const BeforeAGuardPage blob(made);
  const BeforeAGuardPage small(BytesOf("geheim"));
  const BeforeAGuardPage text(BytesOf("hunter2"));
  pwp_context* const c = context();
  unsigned char* out = nullptr;
  std::size_t outSize = 0;
  char* hex = nullptr;
  unsigned char buffer[16];

  struct Row {
    const char* name;
    std::function<pwp_code(std::size_t)> call;
    bool bufferSize;  // the size of the caller's own buffer: only beyond PTRDIFF_MAX
  };
  const Row rows[] = {
      {"pwp_protect size",
       [&](std::size_t n) {
         return pwp_protect(c, small.data(), n, nullptr, 0, nullptr, 0, &out, &outSize, nullptr);
       },
       false},
      {"pwp_protect entropy_size",
       [&](std::size_t n) {
         return pwp_protect(c, small.data(), 6, small.data(), n, nullptr, 0, &out, &outSize,
                            nullptr);
       },
       false},
      {"pwp_unprotect blob_size",
       [&](std::size_t n) {
         return pwp_unprotect(c, blob.data(), n, nullptr, 0, 0, &out, &outSize, nullptr, nullptr);
       },
       false},
      {"pwp_unprotect entropy_size",
       [&](std::size_t n) {
         return pwp_unprotect(c, blob.data(), made.size(), small.data(), n, 0, &out, &outSize,
                              nullptr, nullptr);
       },
       false},
      {"pwp_unprotect_into blob_size",
       [&](std::size_t n) {
         return pwp_unprotect_into(c, blob.data(), n, nullptr, 0, 0, buffer, sizeof buffer,
                                   &outSize, nullptr);
       },
       false},
      {"pwp_unprotect_into entropy_size",
       [&](std::size_t n) {
         return pwp_unprotect_into(c, blob.data(), made.size(), small.data(), n, 0, buffer,
                                   sizeof buffer, &outSize, nullptr);
       },
       false},
      {"pwp_unprotect_into buffer_size",
       [&](std::size_t n) {
         return pwp_unprotect_into(c, blob.data(), made.size(), nullptr, 0, 0, buffer, n,
                                   &outSize, nullptr);
       },
       true},
      {"pwp_protect_text size",
       [&](std::size_t n) {
         return pwp_protect_text(c, reinterpret_cast<const char*>(text.data()), n, &hex, nullptr);
       },
       false},
  };
  const std::size_t beyondObjects = static_cast<std::size_t>(PTRDIFF_MAX) + 1;
  const std::size_t beyondCounts = std::size_t{UINT32_MAX} + 1;
  for (const Row& row : rows) {
    for (const std::size_t size : {SIZE_MAX, beyondObjects, beyondCounts}) {
      SCOPED_TRACE(std::string(row.name) + " = " + std::to_string(size));
      out = nullptr;
      hex = nullptr;
      const pwp_code code = row.call(size);
      if (row.bufferSize && size == beyondCounts) {
        // A buffer may be that large: the six bytes fit and are written.
        EXPECT_EQ(code, PWP_OK);
        EXPECT_EQ(Bytes(buffer, buffer + outSize), BytesOf("geheim"));
        continue;
      }
      EXPECT_EQ(code, PWP_ERR_INVALID_ARGUMENT);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(hex, nullptr);
    }
  }
}
