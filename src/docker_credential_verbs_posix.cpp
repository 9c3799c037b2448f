// docker-credential-pwprotect's verbs (docker_credential_verbs_posix.h).

#include "docker_credential_verbs_posix.h"

#include <map>
#include <string>

#include "docker_credential_protocol.h"
#include "messages_docker_credential.h"
#include "messages_secret_tools.h"
#include "report.h"

namespace {

constexpr const char* kServerAttribute = "server";
constexpr const char* kUsernameAttribute = "username";

SecretAttributes ServerAttributes(const std::string& server) {
  return {{kToolMarkerName, kToolMarkerValue}, {kServerAttribute, server}};
}

SecretAttributes RecordAttributes(const std::string& server, const std::string& username) {
  SecretAttributes attributes = ServerAttributes(server);
  attributes.push_back({kUsernameAttribute, username});
  return attributes;
}

const std::string* ValueOf(const SecretAttributes& attributes, std::string_view name) {
  for (const auto& attribute : attributes)
    if (attribute.name == name) return &attribute.value;
  return nullptr;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The line a client shows for a failure: the protocol's own text where it
// has one, else the line the error stream gets (without the program's
// name), in the locale's charset. An I/O failure or a signal has none.
std::optional<std::string> ClientLine(const ToolFailure& failure) {
  if (const auto* refusal = std::get_if<SecretRefusal>(&failure)) return refusal->message;
  if (const auto* tooLarge = std::get_if<InputTooLarge>(&failure))
    return InputTooLargeText(tooLarge->limit);
  if (const auto* input = std::get_if<ToolInputError>(&failure)) return input->message;
  return std::nullopt;
}

// Writes the client's line for failure to out and hands failure on.
ToolFailure Failed(ByteSink& out, ToolFailure failure, std::string_view protocolText = {}) {
  std::string line;
  if (!protocolText.empty())
    line = std::string(protocolText);
  else if (auto text = ClientLine(failure))
    line = ToReportEncoding(*text);
  if (!line.empty()) {
    line.push_back('\n');
    // The failure is what matters; a stdout that fails as well adds nothing.
    (void)WriteOutput(out, line);
  }
  return failure;
}

// The failure for a refused input, with the protocol's text for the two
// faults the protocol names.
ToolFailure InputFailed(ByteSink& out, const DockerInputError& error, DockerInputKind kind) {
  std::string_view protocolText;
  if (error.fault == DockerInputFault::kEmptyServerUrl) protocolText = DockerNoServerUrlAnswer();
  if (error.fault == DockerInputFault::kEmptyUsername) protocolText = DockerNoUsernameAnswer();
  return Failed(out, ToolInputError{DockerInputText(error, kind)}, protocolText);
}

Result<std::string, ToolFailure> ReadServerUrl(ByteSource& in, ByteSink& out) {
  auto input = ReadAllInput(in, kMaxDockerCredentialInput);
  if (!input) return Failed(out, std::move(input).error());
  auto server = ParseDockerServerUrl(input.value());
  if (!server) return InputFailed(out, server.error(), DockerInputKind::kServerUrl);
  return std::move(server).value();
}

Result<int, ToolFailure> Store(ByteSource& in, ByteSink& out) {
  auto input = ReadAllInput(in, kMaxDockerCredentialInput);
  if (!input) return Failed(out, std::move(input).error());
  auto parsed = ParseDockerCredentials(input.value());
  if (!parsed) return InputFailed(out, parsed.error(), DockerInputKind::kCredentials);
  const DockerCredentials& credentials = parsed.value();

  auto context = SecretContext::Open();
  if (!context) return Failed(out, std::move(context).error());
  // The server's records before this one: those of other user names go once
  // the new one is stored, so a failure between keeps a record of the server.
  auto before = context.value().Search(ServerAttributes(credentials.serverUrl));
  if (!before) return Failed(out, std::move(before).error());
  if (auto refusal = context.value().Store(
          RecordAttributes(credentials.serverUrl, credentials.username), credentials.serverUrl,
          Bytes({credentials.secret.data(), credentials.secret.size()})))
    return Failed(out, std::move(*refusal));
  for (const SecretRecord& record : before.value().records) {
    const std::string* user = ValueOf(record.attributes, kUsernameAttribute);
    if (user == nullptr || *user == credentials.username) continue;
    auto cleared = context.value().Clear(RecordAttributes(credentials.serverUrl, *user));
    if (!cleared) return Failed(out, std::move(cleared).error());
  }
  return kToolDone;
}

Result<int, ToolFailure> Get(ByteSource& in, ByteSink& out) {
  auto server = ReadServerUrl(in, out);
  if (!server) return std::move(server).error();
  auto context = SecretContext::Open();
  if (!context) return Failed(out, std::move(context).error());
  auto found = context.value().Lookup(ServerAttributes(server.value()));
  if (!found) return Failed(out, std::move(found).error());
  const std::string* user =
      found.value() ? ValueOf(found.value()->record.attributes, kUsernameAttribute) : nullptr;
  if (user == nullptr) {
    std::string answer(DockerNotFoundAnswer());
    answer.push_back('\n');
    if (auto failure = WriteOutput(out, answer)) return std::move(*failure);
    return kToolFailed;
  }
  const SecureString json =
      DockerCredentialsJson(server.value(), *user, found.value()->secret.text());
  if (auto failure = WriteOutput(out, {json.data(), json.size()})) return std::move(*failure);
  return kToolDone;
}

// Erasing a server the store does not hold succeeds, as the helpers on pass
// and the Secret Service do: podman's "logout --all" erases every server of
// its credHelpers and stops at the first failure.
Result<int, ToolFailure> Erase(ByteSource& in, ByteSink& out) {
  auto server = ReadServerUrl(in, out);
  if (!server) return std::move(server).error();
  auto context = SecretContext::Open();
  if (!context) return Failed(out, std::move(context).error());
  auto cleared = context.value().Clear(ServerAttributes(server.value()));
  if (!cleared) return Failed(out, std::move(cleared).error());
  return kToolDone;
}

// Servers and user names only; where a server has two records (written by
// hand), the most recently modified one's user.
Result<int, ToolFailure> List(ByteSink& out) {
  auto context = SecretContext::Open();
  if (!context) return Failed(out, std::move(context).error());
  auto found = context.value().Search({{kToolMarkerName, kToolMarkerValue}});
  if (!found) return Failed(out, std::move(found).error());
  std::map<std::string, std::string> users;
  for (const SecretRecord& record : found.value().records) {
    const std::string* server = ValueOf(record.attributes, kServerAttribute);
    const std::string* user = ValueOf(record.attributes, kUsernameAttribute);
    if (server != nullptr && user != nullptr) users.emplace(*server, *user);
  }
  if (auto failure = WriteOutput(out, DockerListJson(users))) return std::move(*failure);
  return kToolDone;
}

}  // namespace

std::optional<DockerVerb> DockerVerbNamed(std::string_view name) {
  if (name == "store") return DockerVerb::kStore;
  if (name == "get") return DockerVerb::kGet;
  if (name == "erase") return DockerVerb::kErase;
  if (name == "list") return DockerVerb::kList;
  return std::nullopt;
}

Result<int, ToolFailure> RunDockerVerb(DockerVerb verb, ByteSource& in, ByteSink& out) {
  switch (verb) {
    case DockerVerb::kStore: return Store(in, out);
    case DockerVerb::kGet: return Get(in, out);
    case DockerVerb::kErase: return Erase(in, out);
    case DockerVerb::kList: break;
  }
  return List(out);
}
