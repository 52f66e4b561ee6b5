// The command table and what is made from it: the parser, the help texts and
// the man page.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tool.h"

namespace tivtool {

struct OptionSpec {
  const char *names;  // "--box", or "-q,--quiet": the last name is the key in Args
  const char *value;  // the value's placeholder, or nullptr for a flag
  const char *help;
};

struct CommandSpec {
  const char *name;
  std::vector<const char *> synopsis;  // usage lines; the first one carries the summary in the overview
  const char *summary;                 // one line for the overview
  const char *about;                   // what the command does
  std::vector<OptionSpec> options;     // its own options (the common ones come on top)
  const char *notes;                   // after the options, or nullptr
  int (*run)(const Args &);
};

// Options every command takes.
const std::vector<OptionSpec> &CommonOptions();
const std::vector<CommandSpec> &Commands();
const CommandSpec *FindCommand(const std::string &name);

// ---- options.cpp ------------------------------------------------------------

// Parses a command's arguments (args[0] is the first after the command's
// name). kOk, or kUsage with the reason printed.
int ParseCommand(const CommandSpec &c, const std::vector<std::string> &args, Args &out);
// The overview of all commands, a command's help, and the man page.
void PrintOverview(FILE *out);
void PrintCommandHelp(const CommandSpec &c, FILE *out);
void PrintMan();
// A command called wrongly: its help on standard error, exit code kUsage.
int UsageOf(const char *command);

}  // namespace tivtool
