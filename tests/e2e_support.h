#pragma once
// Shared pieces of the end-to-end tests: a private key store for the test
// process and its children, and the programs' paths.

#include <locale.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "data_protection.h"
#include "hex.h"
#include "process_runner.h"
#include "temp_dir.h"

/// Points this process and every program it runs at a fresh key store.
class PrivateStore {
 public:
  PrivateStore() { setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }
  const std::string& path() const { return dir_.path(); }
  std::string folder() const { return dir_.path() + "/pwprotect/protect"; }
  std::map<std::string, std::string> Env(const std::string& locale = "C.UTF-8") const {
    return {{"XDG_DATA_HOME", dir_.path()}, {"LC_ALL", locale}};
  }

 private:
  TempDir dir_;
};

/// Whether this machine has the locale (the Latin-1 one is made by setup).
inline bool LocaleAvailable(const std::string& name) {
  locale_t l = newlocale(LC_CTYPE_MASK, name.c_str(), nullptr);
  if (l) freelocale(l);
  return l != nullptr;
}

/// The UTF-16LE bytes the blob in hex protects, in hex; "refused" when the
/// service does not open it.
inline std::string OpenedHex(const std::string& blobHex) {
  const auto blob = DecodeHex(blobHex);
  if (!blob) return "not hex";
  auto opened = UnprotectData(*blob, kProtectUiForbidden);
  if (!opened) return "refused";
  if (opened.value().description != u"psw") return "wrong description";
  return EncodeHexUpper(opened.value().data);
}

/// The fixed report of an I/O error; the address is matched by its form.
inline std::regex IoReport(const std::string& program, const std::string& message) {
  return std::regex("Exception EInOutError in Modul " + program + " bei [0-9A-F]{16}\\.\r\n" +
                    message + "\\.\r\n\r\n");
}
