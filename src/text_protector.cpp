#include "text_protector.h"

#include "charset.h"
#include "data_protection.h"
#include "hex.h"
#include "utf_codec.h"

namespace {

// Text in the system's 8-bit charset goes through it; text from or for a
// Windows console travels as UTF-8.
SecureBytes ToUtf16Le(std::span<const std::uint8_t> text, TextForm form) {
  if (form == TextForm::kSystem) return AnsiToUtf16Le(text);
  SecureBytes utf16;
  AppendUtf8AsUtf16Le(text, utf16);
  return utf16;
}

SecureBytes FromUtf16Le(std::span<const std::uint8_t> utf16, TextForm form) {
  if (form == TextForm::kSystem) return Utf16LeToAnsi(utf16);
  SecureBytes text;
  AppendUtf16LeAsUtf8(utf16, text);
  return text;
}

}  // namespace

Result<SecureBytes, ServiceError> ProtectLine(SecureBytes line, TextForm form) {
  SecureBytes image = ToUtf16Le(line, form);
  line = SecureBytes();  // the image is all that is needed from here on
  const std::span<const std::uint8_t> input =
      image.empty() ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(image);
  auto blob = ProtectData(input, kProtectDescription, {}, kProtectUiForbidden);
  image = SecureBytes();
  return blob;
}

Result<SecureBytes, Failure> UnprotectHex(const SecureBytes& hex, TextForm form) {
  const auto blob = ParseBlobHex({reinterpret_cast<const char*>(hex.data()), hex.size()});
  if (!blob) return Failure{BadInput{}};
  auto opened = UnprotectData(*blob, {}, kProtectUiForbidden);
  if (!opened) return Failure{std::move(opened).error()};
  return FromUtf16Le(opened.value().data, form);
}
