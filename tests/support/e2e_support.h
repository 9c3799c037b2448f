#pragma once
// Shared pieces of the end-to-end tests: a private key store for the test
// process and the programs it runs, what a blob opens to, many first uses at
// once, and the fixed report of an I/O error.

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "blob_layout.h"
#include "data_protection.h"
#include "hex.h"
#include "process_runner.h"
#include "requirement.h"
#include "temp_dir.h"

/// Points this process and every program it runs at a fresh key store; on
/// its end, XDG_DATA_HOME is again what it was before (or unset).
class PrivateStore {
 public:
  PrivateStore() {
    if (const char* previous = getenv("XDG_DATA_HOME")) previous_ = previous;
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  }
  ~PrivateStore() {
    if (previous_)
      setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  PrivateStore(const PrivateStore&) = delete;
  PrivateStore& operator=(const PrivateStore&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string folder() const { return dir_.path() + "/pwprotect/protect"; }
  /// The environment of a run on this store, in the locale given; the end-to-end
  /// tables pin German texts.
  std::map<std::string, std::string> Env(const std::string& locale = "C.UTF-8") const {
    return {{"XDG_DATA_HOME", dir_.path()}, {"LC_ALL", locale}, kGerman};
  }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

/// Whether this machine has the locale (the Latin-1 one is made by setup).
inline bool LocaleAvailable(const std::string& name) {
  locale_t l = newlocale(LC_CTYPE_MASK, name.c_str(), nullptr);
  if (l) freelocale(l);
  return l != nullptr;
}

/// The UTF-16LE bytes the blob in hex protects, in hex; "not hex",
/// "refused" when the service does not open it, or "wrong description".
inline std::string OpenedHex(const std::string& blobHex) {
  const auto blob = DecodeHex(blobHex);
  if (!blob) return "not hex";
  auto opened = UnprotectData(*blob, {}, kProtectUiForbidden);
  if (!opened) return "refused";
  if (opened.value().description != u"psw") return "wrong description";
  return EncodeHexUpper(opened.value().data);
}

/// The UTF-16LE hex of ASCII text: what a blob of that line must hold.
inline std::string AsciiUtf16Hex(const std::string& text) {
  std::string hex;
  for (char c : text) hex += EncodeHexUpper(std::vector<std::uint8_t>{std::uint8_t(c), 0});
  return hex;
}

/// Starts `runs` pwprotect processes at once on one fresh store, each with a
/// line of its own. Every blob must open to its line, and the store must
/// hold Preferred and the keys the blobs name, nothing else: no stray key and
/// no temporary file.
inline void ExpectFirstUsesAtOnceAllOpen(const char* program, int runs) {
  PrivateStore store;
  std::vector<RunningProcess> running;
  running.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    running.emplace_back(RunRequest{
        .argv = {program}, .stdinChunks = {"run " + std::to_string(i) + "\n"}, .env = store.Env()});
  }
  std::set<std::string> namedKeys;
  int opened = 0;
  for (int i = 0; i < runs; ++i) {
    const RunResult r = running[static_cast<std::size_t>(i)].Finish();
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    opened += OpenedHex(r.out) == AsciiUtf16Hex("run " + std::to_string(i));
    namedKeys.insert(MasterKeyGuidHex(r.out));
  }
  EXPECT_EQ(opened, runs);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(store.folder()))
    files.insert(e.path().filename());
  EXPECT_EQ(files.size(), namedKeys.size() + 1) << "only the named keys and Preferred";
  EXPECT_TRUE(files.count("Preferred"));
}

/// The fixed report of an I/O error; the address is matched by its form.
inline std::regex IoReport(const std::string& program, const std::string& message) {
  return std::regex("Exception EInOutError in Modul " + program + " bei [0-9A-F]{16}\\.\r\n" +
                    message + "\\.\r\n\r\n");
}
