#pragma once
// What the credential tools share (pwprotect-secret,
// git-credential-pwprotect, docker-credential-pwprotect): they are programs
// on libpwprotect's C interface, and this is their C++ view of it. One
// context opened once per run and closed at its end; memory the library
// hands out freed (and wiped) by pwp_free; attribute sets as C++ values;
// all of stdin read into a wiping buffer, up to a cap; and the one way a
// tool reports what stopped it, on the error stream in the program's name,
// as pwprotect and pwunprotect report their refusals.
//
// A tool's main:
//
//   int main(int argc, char** argv) {
//     StartTool();
//     ... parse argv; a usage error: return ShowUsage(...) (usage.h) ...
//     return FinishTool(WithinToolLimits([&]() -> std::optional<ToolFailure> {
//       auto context = SecretContext::Open();
//       if (!context) return std::move(context).error();
//       ...
//     }));
//   }

#include <pwprotect/pwprotect.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "byte_stream.h"
#include "exception_policy.h"
#include "failure.h"
#include "result.h"
#include "secure_buffer.h"

// --- Exit statuses ------------------------------------------------------------

/// The tools' exit statuses, secret-tool's: 0 done, 1 failed (nothing
/// found, a refusal, an I/O error), 2 arguments the tool does not take. A
/// run cut short by a signal ends with 128 plus its number, as the programs'.
inline constexpr int kToolDone = 0;
inline constexpr int kToolFailed = 1;
inline constexpr int kToolUsage = 2;

// --- What stops a run ---------------------------------------------------------

/// A refusal by the library: its code and its line (UTF-8, without the
/// program's name and without a line end; pwp_error's message).
struct SecretRefusal {
  pwp_code code = PWP_ERR_SYSTEM;
  std::string message;
};

/// Input longer than a tool takes; limit in bytes.
struct InputTooLarge {
  std::size_t limit = 0;
};

/// A line the tool makes itself for input it cannot take (a protocol
/// parser's complaint), in UTF-8 without the program's name and line end;
/// made in the messages room.
struct ToolInputError {
  std::string message;
};

/// Everything that ends a tool's run early; a Failure is what the programs
/// meet on the standard streams (I/O errors, signals).
using ToolFailure = std::variant<SecretRefusal, InputTooLarge, ToolInputError, Failure>;

// --- The process ---------------------------------------------------------------

/// Runs first in a tool's main: what every program does at start
/// (StartProcess: no core dumps or ptrace by the user's other processes,
/// the standard handles held open, SIGPIPE and SIGXFSZ ignored, the
/// locale's charset read).
void StartTool();

/// Runs a tool's run so that no exception ends the process: one for memory
/// or a thread becomes the library's refusal for a resource, as in the
/// programs (WithinLimits).
template <class Run>
std::optional<ToolFailure> WithinToolLimits(Run&& run) noexcept {
  std::optional<ToolFailure> failure;
  auto wrapped = [&]() -> std::optional<Failure> {
    failure = std::forward<Run>(run)();
    return std::nullopt;
  };
  if (auto limit = WithinLimits(wrapped)) return ToolFailure{std::move(*limit)};
  return failure;
}

/// Reports the failure, if any, on the error stream as
/// "<program>: <line>" in the locale's charset, and returns the exit status:
/// kToolDone without one, kToolFailed for any failure, 128 plus the signal
/// for an interruption.
int FinishTool(const std::optional<ToolFailure>& failure) noexcept;

// --- The library ---------------------------------------------------------------

/// Frees what the library returned, wiping it (pwp_free).
struct LibraryFree {
  void operator()(void* memory) const noexcept { pwp_free(memory); }
};
template <class T>
using LibraryMemory = std::unique_ptr<T, LibraryFree>;

/// A secret the library returned, in its secret memory.
class LibrarySecret {
 public:
  LibrarySecret() = default;
  LibrarySecret(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

 private:
  LibraryMemory<unsigned char> data_;
  std::size_t size_ = 0;
};

/// One attribute (name → value, UTF-8), and a set of them in the order
/// given. The library refuses empty or repeated names.
struct SecretAttribute {
  std::string name;
  std::string value;
  bool operator==(const SecretAttribute&) const = default;
};
using SecretAttributes = std::vector<SecretAttribute>;

/// What a search or a look-up shows of one record: never the secret.
struct SecretRecord {
  std::string label;
  SecretAttributes attributes;
  long long created = 0;   // seconds since the epoch, UTC
  long long modified = 0;
};

/// A look-up's find: the secret and its record.
struct FoundSecret {
  LibrarySecret secret;
  SecretRecord record;
};

/// The user's named secrets through one pwp_context, opened once and
/// closed (its cached keys wiped) when this goes.
class SecretContext {
 public:
  /// Opens the context for the effective user (pwp_open).
  static Result<SecretContext, SecretRefusal> Open();

  /// Stores secret under attributes with label, replacing the record with
  /// exactly these attributes.
  std::optional<SecretRefusal> Store(const SecretAttributes& attributes, std::string_view label,
                                     std::span<const std::uint8_t> secret);

  /// The secret of the most recently modified record the attributes match;
  /// none found is an empty optional, not a refusal.
  Result<std::optional<FoundSecret>, SecretRefusal> Lookup(const SecretAttributes& attributes);

  /// Removes every record the attributes match; the count removed.
  Result<std::size_t, SecretRefusal> Clear(const SecretAttributes& attributes);

  /// Every record the attributes match, most recently modified first, and
  /// how many records did not open.
  struct Found {
    std::vector<SecretRecord> records;
    std::size_t unreadable = 0;
  };
  Result<Found, SecretRefusal> Search(const SecretAttributes& attributes);

  pwp_context* get() const { return context_.get(); }

 private:
  struct Close {
    void operator()(pwp_context* context) const noexcept { pwp_close(context); }
  };
  explicit SecretContext(pwp_context* context) : context_(context) {}
  std::unique_ptr<pwp_context, Close> context_;
};

/// The refusal a pwp_error describes.
SecretRefusal RefusalOf(const pwp_error& error);

// --- Input -------------------------------------------------------------------

/// All of in, up to limit bytes, into a buffer that wipes itself. More than
/// limit: InputTooLarge, and nothing kept. A stream that fails or a signal
/// that cuts the read short: its Failure.
Result<SecureBytes, ToolFailure> ReadAllInput(ByteSource& in, std::size_t limit);

/// Writes all of bytes to out; a failure is the programs' I/O failure.
std::optional<ToolFailure> WriteOutput(ByteSink& out, std::string_view bytes);
