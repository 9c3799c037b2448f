#include "run_unprotect.h"

#include <string_view>

#include "buffered_writer.h"
#include "code_page.h"
#include "data_protection.h"
#include "hex.h"
#include "line_reader.h"

namespace {
std::string_view TrimWhiteSpace(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}
}  // namespace

std::optional<Failure> RunUnprotect(ByteSource& in, ByteSink& out) {
  auto line = ReadFirstLine(in);
  if (auto failure = CheckIo(line ? IoStatus::Ok() : line.error())) return failure;

  const auto& bytes = line.value();
  const auto blob = DecodeHex(
      TrimWhiteSpace({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
  if (!blob) return BadInput{};

  auto opened = UnprotectData(*blob, kProtectUiForbidden);
  if (!opened) return std::move(opened).error();

  const SecureBytes text = Utf16LeToAnsi(opened.value().data);
  BufferedWriter writer(out);
  writer.Write(text);
  return CheckIo(writer.Flush());
}
