// The release target is a 32-bit Windows console program, the other build a
// 64-bit one: their headers are checked here; both run under Wine in
// wine_e2e_test.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "requirement.h"
#include "test_files.h"

namespace {

struct PeFacts {
  unsigned machine = 0;
  unsigned optionalMagic = 0;
  unsigned subsystem = 0;
  unsigned characteristics = 0;     // of the file
  unsigned dllCharacteristics = 0;  // of the image
  unsigned long symbolTable = 0;    // file offset of the COFF symbol table
  unsigned long symbols = 0;
  unsigned long relocationsSize = 0;  // the base relocation table's
};

unsigned Le16(const std::vector<unsigned char>& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8);
}

unsigned long Le32(const std::vector<unsigned char>& b, std::size_t at) {
  return Le16(b, at) | (static_cast<unsigned long>(Le16(b, at + 2)) << 16);
}

PeFacts ReadPe(const std::string& path) {
  const std::string bytes = ReadWhole(path);
  const std::vector<unsigned char> b(bytes.begin(), bytes.end());
  PeFacts facts;
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return facts;
  const std::size_t pe = Le16(b, 0x3C) | (Le16(b, 0x3E) << 16);
  if (b.size() < pe + 0x60 || b[pe] != 'P' || b[pe + 1] != 'E' || b[pe + 2] || b[pe + 3])
    return facts;
  facts.machine = Le16(b, pe + 4);
  facts.symbolTable = Le32(b, pe + 4 + 8);
  facts.symbols = Le32(b, pe + 4 + 12);
  facts.characteristics = Le16(b, pe + 4 + 18);
  const std::size_t optional = pe + 24;
  facts.optionalMagic = Le16(b, optional);
  facts.subsystem = Le16(b, optional + 68);  // same offset in PE32 and PE32+
  facts.dllCharacteristics = Le16(b, optional + 70);
  // The data directories follow the fields that differ in width; the base
  // relocation table is the sixth.
  const std::size_t directories = optional + (facts.optionalMagic == 0x20B ? 112 : 96);
  if (b.size() >= directories + 6 * 8) facts.relocationsSize = Le32(b, directories + 5 * 8 + 4);
  return facts;
}

}  // namespace

TEST(WindowsBuild, BothTargetsAreConsolePrograms) {
  struct Target {
    std::string dir;
    unsigned machine;
    unsigned magic;
  } const targets[] = {
      {PWPROTECT_WINDOWS_X86_DIR, 0x14C, 0x10B},   // i386, PE32
      {PWPROTECT_WINDOWS_X64_DIR, 0x8664, 0x20B},  // AMD64, PE32+
  };
  for (const auto& t : targets) {
    const auto row = [&](const char* exe) {
      const std::string path = t.dir + "/" + exe;
      REQUIRE_OR_SKIP(std::filesystem::exists(path), path);
      const PeFacts pe = ReadPe(path);
      EXPECT_EQ(pe.machine, t.machine) << path;
      EXPECT_EQ(pe.optionalMagic, t.magic) << path;
      EXPECT_EQ(pe.subsystem, 3u) << path << " (3: console)";
    };
    for (const char* exe : {"pwprotect.exe", "pwunprotect.exe"}) row(exe);
  }
}

// The release's programs carry no symbols, and keep what Windows needs for
// address space layout randomisation (relocations, a movable image, in the
// 64-bit build over the whole address space) and for data execution
// prevention; the 32-bit ones may use 4 GB of address space on a 64-bit
// Windows.
TEST(WindowsBuild, ProgramsAreStrippedAndKeepAslrAndDep) {
  constexpr unsigned kRelocsStripped = 0x0001, kLargeAddressAware = 0x0020;
  constexpr unsigned kHighEntropyVa = 0x0020, kDynamicBase = 0x0040, kNxCompat = 0x0100;
  for (const bool is64 : {false, true}) {
    const std::string dir = is64 ? PWPROTECT_WINDOWS_X64_DIR : PWPROTECT_WINDOWS_X86_DIR;
    const auto row = [&](const char* exe) {
      const std::string path = dir + "/" + exe;
      REQUIRE_OR_SKIP(std::filesystem::exists(path), path);
      const PeFacts pe = ReadPe(path);
      EXPECT_EQ(pe.symbols, 0u) << path;
      EXPECT_EQ(pe.symbolTable, 0u) << path;
      EXPECT_EQ(pe.characteristics & kRelocsStripped, 0u) << path;
      EXPECT_NE(pe.relocationsSize, 0u) << path << ": ASLR needs the relocations";
      EXPECT_NE(pe.dllCharacteristics & kDynamicBase, 0u) << path << ": DYNAMIC_BASE";
      EXPECT_NE(pe.dllCharacteristics & kNxCompat, 0u) << path << ": NX_COMPAT";
      EXPECT_NE(pe.characteristics & kLargeAddressAware, 0u) << path << ": large address aware";
      if (is64) {
        EXPECT_NE(pe.dllCharacteristics & kHighEntropyVa, 0u) << path << ": HIGH_ENTROPY_VA";
      }
    };
    for (const char* exe : {"pwprotect.exe", "pwunprotect.exe"}) row(exe);
  }
}

namespace {

std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

}  // namespace

// The version resource holds each key followed by its value, in UTF-16; the
// manifest is plain UTF-8 text in the resource section.
TEST(WindowsBuild, EachProgramCarriesItsVersionAndManifest) {
  for (const char* dir : {PWPROTECT_WINDOWS_X86_DIR, PWPROTECT_WINDOWS_X64_DIR}) {
    const auto row = [&](const std::string& program) {
      const std::string path = std::string(dir) + "/" + program + ".exe";
      REQUIRE_OR_SKIP(std::filesystem::exists(path), path);
      const std::string exe = ReadWhole(path);
      auto hasValue = [&exe](const std::string& key, const std::string& value) {
        const auto at = exe.find(Utf16Le(key));
        return at != std::string::npos &&
               exe.find(Utf16Le(value), at) < at + 2 * (key.size() + value.size()) + 8;
      };
      EXPECT_TRUE(hasValue("FileVersion", PWPROTECT_VERSION)) << path;
      EXPECT_TRUE(hasValue("ProductVersion", PWPROTECT_VERSION)) << path;
      EXPECT_TRUE(hasValue("ProductName", "pwprotect")) << path;
      EXPECT_TRUE(hasValue("OriginalFilename", program + ".exe")) << path;
      EXPECT_TRUE(hasValue("LegalCopyright", "Copyright (c) 2026 the pwprotect authors")) << path;
      EXPECT_NE(exe.find(Utf16Le("FileDescription")), std::string::npos) << path;
      EXPECT_NE(exe.find("level=\"asInvoker\""), std::string::npos) << path;
      EXPECT_NE(exe.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
                std::string::npos)
          << path << ": Windows 10 and 11";
      EXPECT_EQ(exe.find("activeCodePage"), std::string::npos)
          << path << ": the ANSI code page must stay the user's";
    };
    for (const std::string program : {"pwprotect", "pwunprotect"}) row(program);
  }
}
