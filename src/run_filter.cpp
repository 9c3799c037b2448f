/*
 * Reads one line with echo off, protects it and writes the hex, stopping at the first failure.
 */
#include "run_filter.h"

#include "buffered_writer.h"
#include "line_reader.h"
#include "platform.h"
#include "text_protector.h"

std::optional<Failure> RunFilter(ByteSource& in, ByteSink& out) {
  // The lambda's scope destroys quiet once the line is read, before protection and output begin.
  auto line = [&in] {
    TerminalEchoOff quiet;
    return ReadFirstLine(in);
  }();
  if (auto failure = CheckIo(line ? IoStatus::Ok() : line.error())) return failure;

  auto hex = ProtectToHex(std::move(line).value(), in.Form());
  if (!hex) return std::move(hex).error();

  BufferedWriter writer(out);
  const auto& text = hex.value();
  writer.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return CheckIo(writer.Flush());
}
