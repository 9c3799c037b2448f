// The credential tools' texts (messages_secret_tools.h), by the rules of
// messages.cpp.

#include "messages_secret_tools.h"

#include "message_lookup.h"
#include "messages_details.h"

namespace {

// The name is turned into a std::string first, because two plain character pointers can't be
// added. The version is joined to the literals beside it at compile time.
std::string Version(const char* program) {
  return std::string(program) + " " PWPROTECT_VERSION ", " + Text("MIT licence") + "\n";
}

}  // namespace

// The line must come without a line end, as one is added here: "pwprotect-secret" and "Password: "
// would give "pwprotect-secret: Password: " and a newline.
std::string ToolLine(const std::string& program, const std::string& line) {
  return program + ": " + line + "\n";
}

// The limit is a parameter, so tools with different limits can share this text; 4096 is shown as
// "4096 bytes".
std::string InputTooLargeText(std::size_t limit) {
  return Filled("The input is longer than %s bytes, the most this program takes; nothing was "
                "changed.",
                {std::to_string(limit)});
}

std::string PwprotectSecretUsage() {
  return Text(
             "usage: pwprotect-secret store --label='label' attribute value ...\n"
             "       pwprotect-secret lookup attribute value ...\n"
             "       pwprotect-secret clear attribute value ...\n"
             "       pwprotect-secret search [--all] attribute value ...\n"
             "Keeps secrets under attributes in the user's pwprotect store, as secret-tool\n"
             "does; store reads the secret from standard input, search never shows it.\n"
             "Exit status: 0 done, 1 nothing found or refused, 2 usage error.\n") +
         Version("pwprotect-secret");
}

// The trailing space is part of the message id, and no newline follows, so typing continues on the
// same line.
std::string PasswordPrompt() { return Text("Password: "); }

std::string MissingLabelText() { return Text("must specify a label for the new item"); }

std::string MissingAttributesText() { return Text("must specify attribute and value pairs"); }

std::string UnpairedAttributesText() {
  return Text("must specify attributes and values in pairs");
}

// The option comes from the caller as given, so it is escaped: a newline inside it shows as \n and
// the message stays on one line.
std::string UnknownOptionText(const std::string& option) {
  return Filled("Unknown option %s", {Escaped(option)});
}

std::string MissingArgumentText(const std::string& option) {
  return Filled("Missing argument for %s", {Escaped(option)});
}
