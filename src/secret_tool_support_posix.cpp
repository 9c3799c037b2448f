/*
 * Wraps the library's C calls for the tools, and handles their input, output and final report.
 * Each SecretContext call lends the library pointers into the caller's strings, then turns the
 * returned code into a value or a SecretRefusal. Records arrive through a callback that copies
 * them into a Collector, which is checked for a kept exception before the code is looked at.
 * Whatever stops a run ends in FinishTool, which turns it into a line and an exit status.
 */
#include "secret_tool_support_posix.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <type_traits>

#include "messages.h"
#include "messages_secret_tools.h"
#include "platform.h"
#include "report.h"

namespace {

// The C interface's view of a set: pointers into the strings, valid while
// the set lives.
std::vector<pwp_attribute> Views(const SecretAttributes& attributes) {
  std::vector<pwp_attribute> views;
  views.reserve(attributes.size());
  for (const auto& attribute : attributes)
    views.push_back({attribute.name.c_str(), attribute.value.c_str()});
  return views;
}

SecretRecord RecordOf(const pwp_secret_info& info) {
  SecretRecord record;
  // Only the label may be null here; building a std::string from a null pointer is undefined, so
  // it becomes empty text.
  record.label = info.label != nullptr ? info.label : "";
  record.attributes.reserve(info.attribute_count);
  for (std::size_t i = 0; i < info.attribute_count; ++i)
    record.attributes.push_back({info.attributes[i].name, info.attributes[i].value});
  record.created = info.created;
  record.modified = info.modified;
  return record;
}

// The visitors copy what they are shown; an exception (memory) must not
// cross the library's C frames, so it is kept and thrown again after.
struct Collector {
  std::vector<SecretRecord> records;
  // Stays null unless Collect caught something.
  std::exception_ptr thrown;
};

int Collect(const pwp_secret_info* info, void* user) {
  auto* collector = static_cast<Collector*>(user);
  try {
    collector->records.push_back(RecordOf(*info));
    return 0;
  } catch (...) {
    collector->thrown = std::current_exception();
    return 1;
  }
}

void RethrowFrom(const Collector& collector) {
  if (collector.thrown) std::rethrow_exception(collector.thrown);
}

}  // namespace

void StartTool() { StartProcess(); }

SecretRefusal RefusalOf(const pwp_error& error) {
  // The length is bounded by the array, so a message that fills it without a terminating zero is
  // still read within bounds.
  return {error.code, std::string(error.message, strnlen(error.message, sizeof error.message))};
}

Result<SecretContext, SecretRefusal> SecretContext::Open() {
  // Zeroed before the call, so a message that is never written reads as empty text.
  pwp_error error{};
  pwp_context* context = nullptr;
  if (pwp_open(&context, 0, &error) != PWP_OK) return RefusalOf(error);
  return SecretContext(context);
}

std::optional<SecretRefusal> SecretContext::Store(const SecretAttributes& attributes,
                                                  std::string_view label,
                                                  std::span<const std::uint8_t> secret) {
  const auto views = Views(attributes);
  // A string_view need not end in a zero byte, which the C call needs, hence the copy. The secret
  // goes with its length and may contain zero bytes.
  const std::string labelText(label);
  pwp_error error{};
  if (pwp_secret_store(context_.get(), views.data(), views.size(), labelText.c_str(),
                       secret.data(), secret.size(), 0, &error) != PWP_OK)
    return RefusalOf(error);
  return std::nullopt;
}

Result<std::optional<FoundSecret>, SecretRefusal> SecretContext::Lookup(
    const SecretAttributes& attributes) {
  const auto views = Views(attributes);
  Collector shown;
  unsigned char* data = nullptr;
  std::size_t size = 0;
  pwp_error error{};
  const pwp_code code = pwp_secret_lookup(context_.get(), views.data(), views.size(), 0, Collect,
                                          &shown, &data, &size, &error);
  // Takes ownership before anything can throw or return, so the memory is freed on each path
  // below, including the rethrow on the next line.
  LibrarySecret secret(data, size);
  RethrowFrom(shown);
  // Tested before the general failure check, which would otherwise turn an ordinary miss into a
  // refusal.
  if (code == PWP_ERR_SECRET_NOT_FOUND) return std::optional<FoundSecret>();
  if (code != PWP_OK) return RefusalOf(error);
  FoundSecret found{std::move(secret), {}};
  // Only the first record shown is kept; if none was shown, the record keeps its default, empty
  // fields.
  if (!shown.records.empty()) found.record = std::move(shown.records.front());
  return std::optional<FoundSecret>(std::move(found));
}

Result<std::size_t, SecretRefusal> SecretContext::Clear(const SecretAttributes& attributes) {
  const auto views = Views(attributes);
  std::size_t cleared = 0;
  pwp_error error{};
  if (pwp_secret_clear(context_.get(), views.data(), views.size(), 0, &cleared, &error) != PWP_OK)
    return RefusalOf(error);
  return cleared;
}

Result<SecretContext::Found, SecretRefusal> SecretContext::Search(
    const SecretAttributes& attributes) {
  const auto views = Views(attributes);
  Collector shown;
  std::size_t unreadable = 0;
  pwp_error error{};
  const pwp_code code = pwp_secret_search(context_.get(), views.data(), views.size(), 0, Collect,
                                          &shown, &unreadable, &error);
  // A kept exception takes precedence over the code, so running out of memory in Collect is not
  // reported as a refusal by the library.
  RethrowFrom(shown);
  if (code != PWP_OK) return RefusalOf(error);
  return Found{std::move(shown.records), unreadable};
}

Result<SecureBytes, ToolFailure> ReadAllInput(ByteSource& in, std::size_t limit) {
  constexpr std::size_t kChunk = 4096;
  SecureBytes all;
  for (;;) {
    // One byte past the limit tells input that is too long from input that
    // fills it exactly.
    const std::size_t room = std::min(kChunk, limit + 1 - all.size());
    const std::size_t had = all.size();
    all.resize(had + room);
    const auto read = in.Read({all.data() + had, room});
    // Cuts off the part the read did not fill, so the size counts only real input.
    all.resize(had + read.count);
    // The status comes first: a failed read also may have a count of zero, and must not pass for
    // the end of input.
    if (auto failure = CheckIo(read.status)) return ToolFailure{std::move(*failure)};
    if (all.size() > limit) return ToolFailure{InputTooLarge{limit}};
    if (read.count == 0) return all;
  }
}

std::optional<ToolFailure> WriteOutput(ByteSink& out, std::string_view bytes) {
  if (auto failure =
          CheckIo(out.Write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})))
    return ToolFailure{std::move(*failure)};
  return std::nullopt;
}

// Building the line allocates and may throw, which would end the process from a noexcept function;
// the handler falls back to a fixed line instead.
int FinishTool(const std::optional<ToolFailure>& failure) noexcept {
  if (!failure) return kToolDone;
  try {
    if (const auto* programs = std::get_if<Failure>(&*failure)) {
      // The programs' own report: the I/O report, or the signal's line.
      const int status = ReportFailure(*programs);
      // Only an interruption keeps the status ReportFailure gives; other failures become
      // kToolFailed.
      return std::holds_alternative<Interrupted>(*programs) ? status : kToolFailed;
    }
    // The visitor has to compile for every alternative, so Failure needs a branch although it has
    // already returned above. The last branch serves the two types that carry a message.
    const std::string line = std::visit(
        [](const auto& f) -> std::string {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, InputTooLarge>)
            return InputTooLargeText(f.limit);
          else if constexpr (std::is_same_v<T, Failure>)
            return {};  // reported above
          else
            return f.message;
        },
        *failure);
    // The text is converted after the program's name is added, so the whole line is in one
    // encoding.
    WriteStandardError(ToReportEncoding(ToolLine(ProgramFileName(), line)));
    return kToolFailed;
  } catch (...) {
    WriteProgramLineUnallocated(NoMemoryForReportLine());
    return kToolFailed;
  }
}
