// git-credential-pwprotect's texts (messages_git_credential.h), by the rules
// of messages.cpp.

#include "messages_git_credential.h"

#include "message_lookup.h"

namespace {

// The number is shown as the error holds it, with nothing added: a line of 3 reads as "3".
std::string LineNumber(const GitCredentialError& error) { return std::to_string(error.line); }

}  // namespace

// Faults in git's input are placed by line number alone. Even a bad or repeated key is not quoted,
// so text from a malformed line can't reach the message.
std::string GitCredentialFaultText(const GitCredentialError& error) {
  switch (error.fault) {
    // The one input fault shown without a line number, since it concerns the input as a whole; it
    // gives the limit in bytes instead.
    case GitCredentialFault::kTooLarge:
      return Filled("The input from git is longer than %s bytes; nothing was changed.",
                    {std::to_string(kGitCredentialMaxBytes)});
    case GitCredentialFault::kUnendedLine:
      return Filled(
          "The input from git stops inside line %s, before its line end; nothing was "
          "changed.",
          {LineNumber(error)});
    case GitCredentialFault::kNoEquals:
      return Filled(
          "Line %s of the input from git is not of the form key=value; nothing was "
          "changed.",
          {LineNumber(error)});
    case GitCredentialFault::kNul:
      return Filled("Line %s of the input from git holds a NUL byte; nothing was changed.",
                    {LineNumber(error)});
    case GitCredentialFault::kBadKey:
      return Filled(
          "Line %s of the input from git has no valid key before its \"=\"; nothing "
          "was changed.",
          {LineNumber(error)});
    case GitCredentialFault::kRepeatedKey:
      return Filled(
          "Line %s of the input from git gives a key a second time; nothing was "
          "changed.",
          {LineNumber(error)});
    case GitCredentialFault::kBadUrl:
      return Filled(
          "Line %s of the input from git has a url that cannot be read; nothing was "
          "changed.",
          {LineNumber(error)});
    // These two share the wording for a stored record that does not read back, so they mention
    // neither git's input nor a line.
    case GitCredentialFault::kNoPassword:
    case GitCredentialFault::kForeignKey: break;
  }
  // Also catches a value outside the enum, so that the function returns a string on every path.
  return GitRecordUnreadableText();
}

// Kept apart from the switch so that a caller without a GitCredentialError can give the same line.
std::string GitRecordUnreadableText() {
  return Text("The stored credential for this address cannot be read; it was left as it is.");
}

// Two lookups are made, one for the usage and one for the licence words. The program's name and
// version between them stay outside both ids, so a new version leaves the translations matching.
std::string GitCredentialUsage() {
  return Text(
             "usage: git-credential-pwprotect get|store|erase\n"
             "git runs this helper; set it up with:\n"
             "  git config --global credential.helper pwprotect\n") +
         "git-credential-pwprotect " PWPROTECT_VERSION ", " + Text("MIT licence") + "\n";
}
