/*
 * Parses the arguments into a secret command, opens a context and runs the command on the standard
 * streams, telling it whether each is a terminal. Arguments that do not parse end in the usage
 * text, after a complaint line if there is one.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "messages_secret_tools.h"
#include "platform.h"
#include "report.h"
#include "secret_tool_support_posix.h"
#include "secret_verbs_posix.h"
#include "usage.h"

int main(int argc, char** argv) {
  StartTool();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto command = ParseSecretCommand(args);
  if (!command) {
    const SecretUsageProblem& problem = command.error();
    if (!problem.complaint.empty())
      WriteStandardError(ToReportEncoding(ToolLine(ProgramFileName(), problem.complaint)));
    return ShowUsageText(PwprotectSecretUsage(), problem.help ? "--help" : "");
  }
  // Changed only when the command ran without a failure.
  int status = kToolDone;
  const int reported = FinishTool(WithinToolLimits([&]() -> std::optional<ToolFailure> {
    auto context = SecretContext::Open();
    if (!context) return ToolFailure{std::move(context).error()};
    const auto in = OpenStandardInput();
    const auto out = OpenStandardOutput();
    auto outcome = RunSecretCommand(command.value(), context.value(), *in,
                                    isatty(STDIN_FILENO) == 1, *out, isatty(STDOUT_FILENO) == 1);
    if (!outcome) return std::move(outcome).error();
    status = outcome.value();
    return std::nullopt;
  }));
  // A failure reported by FinishTool takes precedence; otherwise the command's own status becomes
  // the exit status.
  return reported != kToolDone ? reported : status;
}
