/*
 * Converts between UTF-16LE and 8-bit text through the Win32 conversion calls, each run twice:
 * once to learn the length, once to fill a buffer of that size. Both ANSI directions share the
 * code page InitCodePage stores, while reports use the OEM one. Empty input, or a length query
 * that fails, gives an empty result.
 */
#include <windows.h>

#include "charset.h"

namespace {
UINT g_ansiCodePage = CP_ACP;

template <class Bytes>
Bytes FromUtf16(UINT codePage, std::span<const std::uint8_t> utf16) {
  Bytes out;
  // The calls count 16-bit units, so an odd last byte is left out: 5 bytes give 2 units.
  const int units = static_cast<int>(utf16.size() / 2);
  if (units == 0) return out;
  const auto* src = reinterpret_cast<const wchar_t*>(utf16.data());
  const int n = WideCharToMultiByte(codePage, 0, src, units, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(codePage, 0, src, units, reinterpret_cast<char*>(out.data()), n, nullptr,
                      nullptr);
  return out;
}
}  // namespace

void InitCodePage() { g_ansiCodePage = GetACP(); }

SecureBytes AnsiToUtf16Le(std::span<const std::uint8_t> text) {
  SecureBytes out;
  if (text.empty()) return out;
  const auto* src = reinterpret_cast<const char*>(text.data());
  const int count = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(g_ansiCodePage, 0, src, count, nullptr, 0);
  if (units <= 0) return out;
  out.resize(static_cast<std::size_t>(units) * 2);
  MultiByteToWideChar(g_ansiCodePage, 0, src, count, reinterpret_cast<wchar_t*>(out.data()), units);
  return out;
}

SecureBytes Utf16LeToAnsi(std::span<const std::uint8_t> utf16) {
  return FromUtf16<SecureBytes>(g_ansiCodePage, utf16);
}

std::string Utf16LeToReportEncoding(std::span<const std::uint8_t> utf16) {
  return FromUtf16<std::string>(CP_OEMCP, utf16);
}
