#include "secret_verbs_posix.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "line_reader.h"
#include "messages_secret_tools.h"
#include "platform.h"
#include "report.h"
#include "terminal.h"
#include "unique_fd.h"

namespace {

struct VerbName {
  std::string_view name;
  SecretVerb verb;
};
constexpr VerbName kVerbs[] = {{"store", SecretVerb::kStore},
                               {"lookup", SecretVerb::kLookup},
                               {"clear", SecretVerb::kClear},
                               {"search", SecretVerb::kSearch}};

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "-?"; }

// The options a verb takes: store's label, search's --all and --unlock
// (nothing here is ever locked, so --unlock has nothing to do). Answers
// whether arg (and, for a label given apart, the next argument) was one;
// i moves past what was taken.
enum class OptionTaken { kNo, kYes, kValueMissing };

OptionTaken TakeOption(const std::vector<std::string>& args, std::size_t& i,
                       SecretCommand& command) {
  const std::string& arg = args[i];
  if (command.verb == SecretVerb::kStore) {
    if (arg.starts_with("--label=")) {
      command.label = arg.substr(8);
      return OptionTaken::kYes;
    }
    if (arg == "--label" || arg == "-l") {
      if (i + 1 >= args.size()) return OptionTaken::kValueMissing;
      command.label = args[++i];
      return OptionTaken::kYes;
    }
  }
  if (command.verb == SecretVerb::kSearch) {
    if (arg == "--all" || arg == "-a") {
      command.all = true;
      return OptionTaken::kYes;
    }
    if (arg == "--unlock" || arg == "-u") return OptionTaken::kYes;
  }
  return OptionTaken::kNo;
}

// The prompt goes to the terminal itself, as secret-tool's does, so that it
// shows with the error stream sent elsewhere; without one, to stderr.
void WritePrompt(const std::string& text) {
  const std::string encoded = ToReportEncoding(text);
  const UniqueFd terminal(open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!terminal.valid() ||
      WriteAll(terminal.get(), {reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                encoded.size()}) != 0)
    WriteStandardError(encoded);
}

// secret-tool's calendar form for a record's times: UTC, to the second.
std::string TimeText(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

SecretOutcome Store(const SecretCommand& command, SecretContext& context, ByteSource& in,
                    bool inIsTerminal) {
  // At a terminal one line, typed without echo after the prompt, its line
  // end not part of the secret; otherwise every byte of the input as it is.
  auto secret = [&]() -> Result<SecureBytes, ToolFailure> {
    if (!inIsTerminal) return ReadAllInput(in, kSecretInputLimit);
    auto line = [&in] {
      // Echo off before the prompt shows, so nothing typed after it echoes.
      TerminalEchoOff quiet(InterruptionReport);
      WritePrompt(PasswordPrompt());
      return ReadFirstLine(in);
    }();
    WritePrompt("\n");
    if (auto failure = CheckIo(line)) return ToolFailure{std::move(*failure)};
    return std::move(line).value();
  }();
  if (!secret) return std::move(secret).error();
  if (auto refusal = context.Store(command.attributes, command.label.value_or(""),
                                   secret.value()))
    return ToolFailure{std::move(*refusal)};
  return kToolDone;
}

SecretOutcome Lookup(const SecretCommand& command, SecretContext& context, ByteSink& out,
                     bool outIsTerminal) {
  auto found = context.Lookup(command.attributes);
  if (!found) return ToolFailure{std::move(found).error()};
  if (!found.value()) return kToolFailed;
  const LibrarySecret& secret = found.value()->secret;
  if (auto failure = WriteOutput(out, secret.text())) return std::move(*failure);
  if (outIsTerminal)
    if (auto failure = WriteOutput(out, "\n")) return std::move(*failure);
  return kToolDone;
}

SecretOutcome Clear(const SecretCommand& command, SecretContext& context) {
  auto cleared = context.Clear(command.attributes);
  if (!cleared) return ToolFailure{std::move(cleared).error()};
  return cleared.value() > 0 ? kToolDone : kToolFailed;
}

// One record in secret-tool's layout, but for the secret, which is never
// shown; number stands where secret-tool puts the item's path.
std::string RecordText(const SecretRecord& record, std::size_t number) {
  std::string text = "[/" + std::to_string(number) + "]\n";
  text += "label = " + record.label + "\n";
  text += "created = " + TimeText(record.created) + "\n";
  text += "modified = " + TimeText(record.modified) + "\n";
  for (const auto& attribute : record.attributes)
    if (attribute.name == "xdg:schema") text += "schema = " + attribute.value + "\n";
  for (const auto& attribute : record.attributes)
    if (attribute.name != "xdg:schema")
      text += "attribute." + attribute.name + " = " + attribute.value + "\n";
  return text;
}

SecretOutcome Search(const SecretCommand& command, SecretContext& context, ByteSink& out) {
  auto found = context.Search(command.attributes);
  if (!found) return ToolFailure{std::move(found).error()};
  const auto& records = found.value().records;
  // Without --all, secret-tool shows the first match only.
  const std::size_t shown = command.all ? records.size() : std::min<std::size_t>(1, records.size());
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) text += RecordText(records[i], i + 1);
  if (auto failure = WriteOutput(out, text)) return std::move(*failure);
  return kToolDone;
}

}  // namespace

Result<SecretCommand, SecretUsageProblem> ParseSecretCommand(
    const std::vector<std::string>& args) {
  SecretCommand command;
  const VerbName* verb = nullptr;
  if (!args.empty())
    for (const auto& known : kVerbs)
      if (args[0] == known.name) verb = &known;
  if (verb == nullptr) return SecretUsageProblem{{}, !args.empty() && IsHelp(args[0])};
  command.verb = verb->verb;

  std::vector<std::string> words;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      if (IsHelp(arg)) return SecretUsageProblem{{}, true};
      switch (TakeOption(args, i, command)) {
        case OptionTaken::kYes: continue;
        case OptionTaken::kValueMissing: return SecretUsageProblem{MissingArgumentText(arg)};
        case OptionTaken::kNo: return SecretUsageProblem{UnknownOptionText(arg)};
      }
    }
    words.push_back(arg);
  }

  if (command.verb == SecretVerb::kStore && !command.label)
    return SecretUsageProblem{MissingLabelText()};
  if (words.empty()) return SecretUsageProblem{MissingAttributesText()};
  if (words.size() % 2 != 0) return SecretUsageProblem{UnpairedAttributesText()};
  // A name given twice takes the later value, as in secret-tool.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    auto same = std::find_if(command.attributes.begin(), command.attributes.end(),
                             [&](const SecretAttribute& a) { return a.name == words[i]; });
    if (same != command.attributes.end())
      same->value = words[i + 1];
    else
      command.attributes.push_back({words[i], words[i + 1]});
  }
  return command;
}

SecretOutcome RunSecretCommand(const SecretCommand& command, SecretContext& context,
                               ByteSource& in, bool inIsTerminal, ByteSink& out,
                               bool outIsTerminal) {
  switch (command.verb) {
    case SecretVerb::kStore: return Store(command, context, in, inIsTerminal);
    case SecretVerb::kLookup: return Lookup(command, context, out, outIsTerminal);
    case SecretVerb::kClear: return Clear(command, context);
    case SecretVerb::kSearch: break;
  }
  return Search(command, context, out);
}
