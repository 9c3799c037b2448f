/*
 * Takes a line of hex through parsing, opening and conversion to the output's charset, returning
 * at the first step that fails.
 */
#include "run_unprotect.h"

#include "blob_hex.h"
#include "buffered_writer.h"
#include "code_page.h"
#include "data_protection.h"
#include "line_reader.h"
#include "utf_codec.h"

std::optional<Failure> RunUnprotect(ByteSource& in, ByteSink& out) {
  auto line = ReadFirstLine(in);
  if (auto failure = CheckIo(line ? IoStatus::Ok() : line.error())) return failure;

  const auto& bytes = line.value();
  const auto blob = ParseBlobHex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!blob) return BadInput{};

  auto opened = UnprotectData(*blob, kProtectUiForbidden);
  if (!opened) return std::move(opened).error();

  SecureBytes text;
  if (out.Form() == TextForm::kUtf8)
    AppendUtf16LeAsUtf8(opened.value().data, text);
  else
    text = Utf16LeToAnsi(opened.value().data);
  // The writer is made only once the text is complete, so none of the returns above can leave part
  // of it in out.
  BufferedWriter writer(out);
  writer.Write(text);
  return CheckIo(writer.Flush());
}
