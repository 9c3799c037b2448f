#include "programs.h"

#include "buffered_writer.h"
#include "line_reader.h"
#include "report.h"
#include "terminal.h"
#include "text_protector.h"

std::optional<Failure> RunFilter(ByteSource& in, ByteSink& out) {
  auto line = [&in] {
    TerminalEchoOff quiet(InterruptionReport);
    return ReadFirstLine(in);
  }();
  if (auto failure = CheckIo(line)) return failure;

  auto blob = ProtectLine(std::move(line).value(), in.Form());
  if (!blob) return std::move(blob).error();

  // Nothing is written before the whole blob exists; its hex then goes
  // straight into the output buffer, and no text twice its size is made.
  return CheckIo(WriteHexBuffered(out, blob.value()));
}

std::optional<Failure> RunUnprotect(ByteSource& in, ByteSink& out) {
  auto line = ReadFirstLine(in);
  if (auto failure = CheckIo(line)) return failure;

  auto text = UnprotectHex(line.value(), out.Form());
  if (!text) return std::move(text).error();

  return CheckIo(WriteBuffered(out, text.value()));
}
