#include "text_protector.h"

#include "code_page.h"
#include "data_protection.h"
#include "hex.h"
#include "utf_codec.h"

Result<SecureString, ServiceError> ProtectToHex(SecureBytes line, TextForm form) {
  SecureBytes image;
  if (form == TextForm::kUtf8)
    AppendUtf8AsUtf16Le(line, image);
  else
    image = AnsiToUtf16Le(line);
  line = SecureBytes();  // the image is all that is needed from here on
  const std::span<const std::uint8_t> input =
      image.empty() ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(image);
  auto blob = ProtectData(input, kProtectDescription, kProtectUiForbidden);
  image = SecureBytes();
  if (!blob) return std::move(blob).error();
  return EncodeHexUpper<SecureString>(blob.value());
}
