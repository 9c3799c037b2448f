/*
 * Parses exactly one argument into a key command and runs it on the standard streams; anything
 * else gets the usage text.
 */
#include "exception_policy.h"
#include "keys_command_posix.h"
#include "platform.h"
#include "usage.h"

int main(int argc, char** argv) {
  StartProcess();
  const auto command = argc == 2 ? ParseKeyCommand(argv[1]) : std::nullopt;
  if (!command) return ShowUsage(Usage::kPwprotectKeys, argc > 1 ? argv[1] : "");
  return FinishRun(WithinLimits([&] {
    const auto in = OpenStandardInput();
    const auto out = OpenStandardOutput();
    return RunKeyCommand(*command, *in, *out, StandardKeyStreams());
  }));
}
