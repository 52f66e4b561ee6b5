// Option parsing on CLI11, the help texts and the man page, all from the
// command table. Mistakes are reported in the tool's own words.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>

#include "commands.h"

namespace tivtool {

namespace {

// The names of an option ("-q,--quiet" -> {"-q", "--quiet"}).
std::vector<std::string> Names(const OptionSpec &o) {
  std::vector<std::string> names;
  std::string all = o.names;
  for (size_t start = 0; start <= all.size();) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    names.push_back(all.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// The option of `options` that `name` names, or nullptr.
const OptionSpec *Lookup(const std::vector<OptionSpec> &options, const std::string &name) {
  for (const OptionSpec &o : options)
    for (const std::string &n : Names(o))
      if (n == name) return &o;
  return nullptr;
}

const OptionSpec *LookupOwn(const CommandSpec &c, const std::string &name) {
  const OptionSpec *o = Lookup(c.options, name);
  return o ? o : Lookup(CommonOptions(), name);
}

bool KnownAnywhere(const std::string &name) {
  for (const CommandSpec &c : Commands())
    if (Lookup(c.options, name)) return true;
  return Lookup(CommonOptions(), name) != nullptr;
}

// "--name=value" or "--name" -> "--name".
std::string OptionName(const std::string &arg) {
  size_t eq = arg.find('=');
  return arg.rfind("--", 0) == 0 && eq != std::string::npos ? arg.substr(0, eq) : arg;
}

// "  --depth 1|4|8|24|48 bits per pixel ...": the label in a 20-column field.
void PrintOption(const OptionSpec &o, FILE *out) {
  std::string label;
  for (const std::string &n : Names(o)) label += (label.empty() ? "" : ", ") + n;
  if (o.value) label += std::string(" ") + o.value;
  if (label.size() <= 20)
    fprintf(out, "  %-20s%s%s\n", label.c_str(), label.size() == 20 ? " " : "", o.help);
  else
    fprintf(out, "  %s\n  %-20s%s\n", label.c_str(), "", o.help);
}

}  // namespace

int ParseCommand(const CommandSpec &c, const std::vector<std::string> &args, Args &out) {
  // A flag given a value ("--compress=1") is a mistake, not a yes or no.
  for (const std::string &arg : args) {
    if (arg == "--") break;
    const OptionSpec *o = arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos ? LookupOwn(c, OptionName(arg))
                                                                                          : nullptr;
    if (o && !o->value) {
      Message("option %s takes no value", OptionName(arg).c_str());
      return kUsage;
    }
  }

  CLI::App app{c.about, std::string("tiv ") + c.name};
  app.set_help_flag();  // help comes from the table, not from CLI11
  app.allow_extras(true);
  std::vector<std::pair<const OptionSpec *, CLI::Option *>> bound;
  std::vector<const OptionSpec *> all;
  for (const OptionSpec &o : c.options) all.push_back(&o);
  for (const OptionSpec &o : CommonOptions()) all.push_back(&o);
  for (const OptionSpec *o : all) {
    CLI::Option *opt = o->value ? app.add_option(o->names)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
                                : app.add_flag(o->names);
    bound.emplace_back(o, opt);
  }
  std::vector<std::string> positional;
  app.add_option("arguments", positional);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(std::string("tiv ") + c.name);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<const char *> argv;
  for (const std::string &s : argvStrings) argv.push_back(s.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError &e) {
    // The one mistake CLI11 itself stops at here: a value option at the end.
    if (!args.empty()) {
      const OptionSpec *o = LookupOwn(c, args.back());
      if (o && o->value) {
        Message("option %s needs a value", args.back().c_str());
        return kUsage;
      }
    }
    Message("%s", e.what());
    return kUsage;
  }
  // Each command takes only its own options: one meant for another command
  // is a mistake worth saying, not something to ignore.
  for (const std::string &extra : app.remaining()) {
    const std::string name = OptionName(extra);
    if (KnownAnywhere(name))
      Message("option %s is not an option of 'tiv %s'", name.c_str(), c.name);
    else
      Message("unknown option %s", name.c_str());
    return kUsage;
  }

  out.positional = positional;
  for (const auto &[spec, opt] : bound) {
    if (opt->count() == 0) continue;
    const std::string key = Names(*spec).back();
    if (spec->value)
      out.values[key] = opt->as<std::string>();
    else
      out.flags.insert(key);
  }
  return kOk;
}

void PrintCommandHelp(const CommandSpec &c, FILE *out) {
  for (size_t i = 0; i < c.synopsis.size(); ++i) fprintf(out, "%s%s\n", i ? "       " : "usage: ", c.synopsis[i]);
  fprintf(out, "\n%s", c.about);
  fprintf(out, "options:\n");
  for (const OptionSpec &o : c.options) PrintOption(o, out);
  for (const OptionSpec &o : CommonOptions()) PrintOption(o, out);
  if (c.notes) fputs(c.notes, out);
}

void PrintOverview(FILE *out) {
  fprintf(out, "usage: tiv COMMAND [options]\n\ncommands:\n");
  for (const CommandSpec &c : Commands())
    for (size_t i = 0; i < c.synopsis.size(); ++i) {
      const std::string line = std::string(c.synopsis[i]).substr(4);  // without "tiv "
      if (i > 0)
        fprintf(out, "  %s\n", line.c_str());
      else if (line.size() <= 28)
        fprintf(out, "  %-29s%s\n", line.c_str(), c.summary);
      else
        fprintf(out, "  %s\n  %-29s%s\n", line.c_str(), "", c.summary);
    }
  fprintf(out, "\nRun 'tiv COMMAND --help' or 'tiv help COMMAND' for a command's options.\n");
}

int UsageOf(const char *command) {
  if (const CommandSpec *c = FindCommand(command)) PrintCommandHelp(*c, stderr);
  return kUsage;
}

namespace {

// Text as roff: backslashes and dashes escaped, no line read as a request.
void PutRoff(const std::string &t) {
  bool lineStart = true;
  for (char ch : t) {
    if (lineStart && (ch == '.' || ch == '\'')) fputs("\\&", stdout);
    if (ch == '\\')
      fputs("\\\\", stdout);
    else if (ch == '-')
      fputs("\\-", stdout);
    else
      fputc(ch, stdout);
    lineStart = ch == '\n';
  }
}

// What a print function writes, as a string.
template <class Print>
std::string Captured(Print print) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  if (!f) return "";
  print(f);
  fclose(f);
  std::string s(text ? text : "", size);
  free(text);
  return s;
}

}  // namespace

void PrintMan() {
  printf(".TH TIV 1\n.SH NAME\ntiv \\- convert, inspect and preview image files\n.SH SYNOPSIS\n.nf\n");
  PutRoff(Captured([](FILE *f) { PrintOverview(f); }));
  printf(".fi\n.SH COMMANDS\n");
  for (const CommandSpec &c : Commands()) {
    printf(".SS %s\n.nf\n", c.name);
    PutRoff(Captured([&](FILE *f) { PrintCommandHelp(c, f); }));
    printf(".fi\n");
  }
  printf(".SH EXIT STATUS\n0 success, 1 usage, 2 missing file, 3 unknown format, 4 refused option or depth,\n"
         "5 read failure (damaged or cut short), 6 write failure, 7 a format this build does not support,\n"
         "130 interrupted.\n"
         ".SH FILES\nResults are written to a temporary file in the target folder and renamed into place,\n"
         "so a failed or interrupted run leaves any earlier file of that name as it was.\n"
         ".SH ENVIRONMENT\n.TP\n.B TIV_MODULE_PATH\nfolder searched first for the library's run-time components.\n");
}

}  // namespace tivtool
