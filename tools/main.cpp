// tiv: picks the command from the table, parses its options and runs it.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

using namespace tivtool;

// Answers help, version and manual requests itself and hands any other word to the command table,
// returning the command's code as the exit status. Callbacks are installed first, so Ctrl-C is
// caught before a command starts, and the global flags are set before it runs.
int main(int argc, char **argv) {
  InstallCallbacks();
  if (argc < 2) {
    PrintOverview(stderr);
    return kUsage;
  }
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "help" && argc > 2) {
    // "tiv help convert" is "tiv convert --help".
    cmd = argv[2];
    args = {"--help"};
  }
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    PrintOverview(stdout);
    return kOk;
  }
  if (cmd == "--version" || cmd == "-V") {
    printf("tiv %s\n", TIV_TOOL_VERSION);
    return kOk;
  }
  if (cmd == "--man") {
    PrintMan();
    return kOk;
  }
  const CommandSpec *c = FindCommand(cmd);
  if (!c) {
    Message("unknown command '%s'", cmd.c_str());
    PrintOverview(stderr);
    return kUsage;
  }
  Args a;
  if (int rc = ParseCommand(*c, args, a)) return rc;
  if (a.flags.count("--help")) {
    PrintCommandHelp(*c, stdout);
    return kOk;
  }
  if (a.flags.count("--quiet")) g_quiet = true;
  if (a.flags.count("--strict")) g_strict = true;
  int rc = c->run(a);
  ClearBar();
  // An interrupt overrides the command's own code, even when the command returned success.
  if (g_interrupted) return kInterrupted;
  return rc;
}
