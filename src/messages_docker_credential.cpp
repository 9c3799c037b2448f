// docker-credential-pwprotect's texts (messages_docker_credential.h), by the
// rules of messages.cpp. A byte's place is counted from 1, as an editor
// counts columns. Member names come from the input and are shown escaped.

#include "messages_docker_credential.h"

#include "message_lookup.h"
#include "messages_details.h"

namespace {

// The offset is zero-based, so a fault at offset 0 is shown as byte 1 and one at offset 11 as byte
// 12. Faults that concern a whole input or a named member don't pass through here.
std::string Place(std::size_t offset) { return std::to_string(offset + 1); }

// Each case but the last returns its own line, and there is no default label, so a compiler that
// checks switches over enums can point out a fault added without a text.
std::string CredentialsText(const DockerInputError& error) {
  using F = DockerInputFault;
  switch (error.fault) {
    // The line names the limit, not the length that was received; ServerUrlText reports the same
    // limit.
    case F::kTooLarge:
      return Filled("The credentials are longer than %s bytes; nothing was stored.",
                    {std::to_string(kMaxDockerCredentialInput)});
    case F::kNotUtf8: return Text("The credentials are not UTF-8 text; nothing was stored.");
    case F::kSyntax:
      return Filled("The credentials are not valid JSON at byte %s; nothing was stored.",
                    {Place(error.offset)});
    case F::kNotAnObject: return Text("The credentials are not a JSON object; nothing was stored.");
    case F::kNotAString:
      return Filled("The value of %s is not a JSON string; nothing was stored.",
                    {Escaped(error.key)});
    case F::kBadEscape:
      return Filled("The credentials hold an invalid escape at byte %s; nothing was stored.",
                    {Place(error.offset)});
    case F::kZeroCharacter:
      return Filled("%s holds a zero character; nothing was stored.", {Escaped(error.key)});
    case F::kDuplicateKey:
      return Filled("%s is given twice; nothing was stored.", {Escaped(error.key)});
    case F::kUnknownKey:
      return Filled(
          "The credentials hold %s, which the protocol does not have; nothing was "
          "stored.",
          {Escaped(error.key)});
    case F::kMissingKey:
      return Filled("The credentials lack %s; nothing was stored.", {Escaped(error.key)});
    case F::kTrailingData:
      return Filled("Something follows the credentials at byte %s; nothing was stored.",
                    {Place(error.offset)});
    case F::kEmptyServerUrl: return Text("The server URL is empty; nothing was stored.");
    case F::kEmptyUsername: return Text("The user name is empty; nothing was stored.");
    case F::kControlCharacter: break;  // only a server URL read alone
  }
  // Reached by kControlCharacter or by a value outside the enum. Without this return the function
  // could end with no result, which is undefined behaviour.
  return Text("The credentials are not a JSON object; nothing was stored.");
}

// These lines don't say that nothing was stored, because get and erase are the ones that read a
// server URL alone.
std::string ServerUrlText(const DockerInputError& error) {
  using F = DockerInputFault;
  switch (error.fault) {
    case F::kTooLarge:
      return Filled("The server URL is longer than %s bytes.",
                    {std::to_string(kMaxDockerCredentialInput)});
    case F::kNotUtf8: return Text("The server URL is not UTF-8 text.");
    case F::kEmptyServerUrl: return Text("The server URL is empty.");
    // Every fault without a case above ends in the control character line, so a new fault that a
    // server URL can have needs its own case before this one.
    default: break;
  }
  return Filled("The server URL holds a control character at byte %s.", {Place(error.offset)});
}

}  // namespace

// These three views point at string literals, so they stay valid for the whole run. They bypass
// Text and carry no line end.
std::string_view DockerNotFoundAnswer() { return "credentials not found in native keychain"; }
std::string_view DockerNoServerUrlAnswer() { return "no credentials server URL"; }
std::string_view DockerNoUsernameAnswer() { return "no credentials username"; }

// The error doesn't record which input it came from, so kind must match what was parsed:
// kTooLarge, for example, speaks of the credentials or of the server URL depending on it.
std::string DockerInputText(const DockerInputError& error, DockerInputKind kind) {
  return kind == DockerInputKind::kCredentials ? CredentialsText(error) : ServerUrlText(error);
}

// The joined literals form a single message id, so changing any word of them changes the id that
// is looked up. The version is appended outside it, which keeps the id the same from release to
// release.
std::string DockerCredentialUsage() {
  return Text(
             "usage: docker-credential-pwprotect store|get|erase|list|version\n"
             "A credential helper for docker, podman, skopeo and buildah: keeps registry\n"
             "passwords in the user's pwprotect store; the clients write its input.\n"
             "Exit status: 0 done, 1 not found or refused, 2 usage error.\n") +
         DockerCredentialVersion();
}

// Not passed through Text, so the answer is the same in every language. PWPROTECT_VERSION must be
// a string literal, as the compiler joins it to its neighbours.
std::string DockerCredentialVersion() {
  return "docker-credential-pwprotect (pwprotect) " PWPROTECT_VERSION "\n";
}
