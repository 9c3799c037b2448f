/*
 * Turns the single command-line word into a get, store or erase action and runs it from standard
 * input to standard output within the tool limits. Options, an empty word or a wrong argument
 * count get the usage text.
 */
#include <string_view>

#include "git_credential_helper_posix.h"
#include "messages_git_credential.h"
#include "platform.h"
#include "secret_tool_support_posix.h"
#include "usage.h"

int main(int argc, char** argv) {
  StartTool();
  const std::string_view operation = argc == 2 ? argv[1] : "";
  // Left unset because every branch that does not assign it returns before the lambda reads it.
  GitCredentialAction action;
  if (operation == "get") {
    action = GitCredentialAction::kGet;
  } else if (operation == "store") {
    action = GitCredentialAction::kStore;
  } else if (operation == "erase") {
    action = GitCredentialAction::kErase;
  } else if (argc == 2 && !operation.empty() && !operation.starts_with('-')) {
    return kToolDone;  // an operation of a later git: helpers pass it over, as git asks
  } else {
    return ShowUsageText(GitCredentialUsage(), operation);
  }
  return FinishTool(WithinToolLimits([&]() -> std::optional<ToolFailure> {
    const auto in = OpenStandardInput();
    const auto out = OpenStandardOutput();
    return RunGitCredential(action, *in, *out);
  }));
}
