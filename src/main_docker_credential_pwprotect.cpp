// docker-credential-pwprotect: the docker-credential-helpers protocol on the
// user's named secrets, for docker's credsStore and credHelpers and the
// containers tools' credential-helpers. One argument, the verb: store, get,
// erase, list; version prints the version line.

#include <string>
#include <string_view>

#include "docker_credential_verbs_posix.h"
#include "messages_docker_credential.h"
#include "platform.h"
#include "secret_tool_support_posix.h"
#include "usage.h"

int main(int argc, char** argv) {
  StartTool();
  const std::string_view argument = argc == 2 ? argv[1] : "";
  if (argument == "version" || argument == "--version" || argument == "-v") {
    return FinishTool(WithinToolLimits([&]() -> std::optional<ToolFailure> {
      const auto out = OpenStandardOutput();
      return WriteOutput(*out, DockerCredentialVersion());
    }));
  }
  const auto verb = DockerVerbNamed(argument);
  if (!verb) return ShowUsageText(DockerCredentialUsage(), argument);
  int status = kToolDone;
  const int reported = FinishTool(WithinToolLimits([&]() -> std::optional<ToolFailure> {
    const auto in = OpenStandardInput();
    const auto out = OpenStandardOutput();
    auto outcome = RunDockerVerb(*verb, *in, *out);
    if (!outcome) return std::move(outcome).error();
    status = outcome.value();
    return std::nullopt;
  }));
  return reported != kToolDone ? reported : status;
}
