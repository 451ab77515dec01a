/*
 * Turns the program's arguments into a CommandLine: an action, flags, the settings file and a list
 * of key and value overrides. ParseCommandLine offers each argument first to
 * TakeSupportSummaryOption, then tries paths and fixed options, then kKeyOptions, and last any
 * setting key written as --key. A problem ends the parse with false. The choice between the
 * default settings file and the usage text waits until the last argument, because it depends on
 * what the whole line named. UsageText builds part of its list from the same kKeyOptions.
 */
#include "run/CommandLine.h"

#include <algorithm>
#include <cstring>

#include "base/BuildInfo.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "likelihood/Kernels.h"
#include "run/SettingsTable.h"

namespace {

constexpr const char* kDefaultSettingsFile = "ormel.conf";

// An option that stands for one setting and takes its value from the next argument.
struct KeyOption {
  const char* shortName;  // may be null
  const char* longName;
  const char* key;
  const char* valueName;
  const char* help;
};
// A row serves both the parser and UsageText, so a new one shows up in the two together. Its key
// must pass IsSettingKey, or the option is refused when used.
constexpr KeyOption kKeyOptions[] = {
    {"-s", "--alignment", "datafname", "FILE", "the alignment (FASTA, PHYLIP or Nexus)"},
    {"-p", "--prefix", "ofprefix", "PREFIX", "start of every output file name (default: FILE)"},
    {nullptr, "--seed", "randseed", "N", "random seed (below 1: from the clock)"},
    {"-T", "--threads", "numthreads", "N", "threads for the likelihood (0: automatic)"},
    {"-r", "--replicates", "searchreps", "N", "independent searches; the best one is the result"},
    {nullptr, "--bootstrap", "bootstrapreps", "N", "bootstrap replicates instead of a search"},
    {"-g", "--constraint", "constraintfile", "FILE", "constraint file (+/- splits)"},
    {nullptr, "--select-model", "modelselection", "CRIT",
        "choose the model first by aic, aicc or bic"},
    {"-t", "--tree", "streefname", "FILE", "starting tree/model file, or random or stepwise"},
    {"-te", "--fixed-tree", "fixedtree", "FILE",
        "no search: optimise branch lengths and model on this tree"},
};

// A null name matches nothing, which lets the table leave out short names.
bool Is(const char* arg, const char* name) {
  return name != nullptr && std::strcmp(arg, name) == 0;
}

// Returns false so that the parser can print and give up in one return statement, as with
// MissingValue.
bool UnknownOption(const char* arg) {
  MessageLog::Print("Unknown command line option %s", arg);
  return false;
}

bool MissingValue(const char* arg) {
  MessageLog::Print("The option %s needs a value (ormel --help lists the options)", arg);
  return false;
}

// A setting from an option. The key may belong to a feature this build lacks.
bool AddSetting(
    CommandLine& line, const char* option, const std::string& key, const std::string& value) {
  if (!IsSettingKey(key)) {
    const std::string nearest = NearestSettingKey(key);
    MessageLog::Print("Unknown setting \"%s\" given by %s%s%s%s", key.c_str(), option,
        nearest.empty() ? "" : " (did you mean \"", nearest.c_str(), nearest.empty() ? "" : "\"?)");
    return false;
  }
  // Added at the end, so the order of the arguments is kept and a repeated key appears twice.
  line.sources.overrides.emplace_back(key, value);
  return true;
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, CommandLine& line) {
  bool settingsNamed = false, alignmentGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Below 0 is an error, 0 means the option is not one of its own, and otherwise it is the
    // number of arguments used. The loop adds one itself, hence taken - 1.
    const int taken = TakeSupportSummaryOption(argc, argv, i, line.summary);
    if (taken < 0) return false;
    if (taken > 0) {
      i += taken - 1;
      continue;
    }
    // Only asks whether a next argument exists, not what it looks like, so --seed -1 works.
    const bool hasValue = i + 1 < argc;
    if (arg[0] != '-') {
      line.sources.settingsPath = arg;  // the last path given wins
      settingsNamed = true;
      continue;
    }
    if (Is(arg, "-b") || Is(arg, "--batch")) {
      line.batch = true;
    } else if (Is(arg, "-h") || Is(arg, "--help")) {
      // Parsing goes on after an action: a later mistake still fails, and the last action given
      // wins.
      line.action = CommandLine::Action::kHelp;
    } else if (Is(arg, "--version")) {
      line.action = CommandLine::Action::kVersion;
    } else if (Is(arg, "--print-settings")) {
      line.action = CommandLine::Action::kPrintSettings;
    } else if (Is(arg, "--redo")) {
      line.sources.overrides.emplace_back("redo", "1");
    } else if (Is(arg, "-c") || Is(arg, "--config")) {
      if (!hasValue) return MissingValue(arg);
      line.sources.settingsPath = argv[++i];
      settingsNamed = true;
    } else if (Is(arg, "--set")) {
      if (!hasValue) return MissingValue(arg);
      const std::string assignment = argv[++i];
      // Splits at the first equals sign, so datafname=a=b.nex keeps a=b.nex as the value. An empty
      // key is refused here, an empty value is not.
      const size_t equals = assignment.find('=');
      if (equals == std::string::npos || equals == 0) {
        MessageLog::Print("--set needs key=value, not %s", assignment.c_str());
        return false;
      }
      if (!AddSetting(line, "--set", assignment.substr(0, equals), assignment.substr(equals + 1)))
        return false;
      alignmentGiven = alignmentGiven || assignment.substr(0, equals) == "datafname";
    } else {
      const KeyOption* option = nullptr;
      for (const KeyOption& o : kKeyOptions)
        if (Is(arg, o.shortName) || Is(arg, o.longName)) option = &o;
      std::string key, value;
      bool valueInline = false;
      if (option != nullptr) {
        key = option->key;
      } else if (arg[1] == '-' && arg[2] != '\0') {
        // --key value or --key=value for any setting.
        key = arg + 2;
        // With --randseed=5 the key is randseed and the value 5. The names in kKeyOptions have to
        // match the whole argument, so they take their value from the next one.
        const size_t equals = key.find('=');
        if (equals != std::string::npos) {
          value = key.substr(equals + 1);
          key.erase(equals);
          valueInline = true;
        }
        if (!IsSettingKey(key)) {
          const std::string nearest = NearestSettingKey(key);
          UnknownOption(arg);
          if (!nearest.empty()) MessageLog::Print("(did you mean --%s?)", nearest.c_str());
          return false;
        }
      } else {
        return UnknownOption(arg);
      }
      // The flag decides, not an empty value: --key= sets an empty value and leaves the next
      // argument alone.
      if (!valueInline) {
        if (!hasValue) return MissingValue(arg);
        value = argv[++i];
      }
      // Keys written as --key were checked above; this catches a table row whose setting is not in
      // the build.
      if (option != nullptr && !IsSettingKey(key)) {
        MessageLog::Print(
            "The option %s sets %s, a setting this build does not have", arg, key.c_str());
        return false;
      }
      line.sources.overrides.emplace_back(key, value);
      alignmentGiven = alignmentGiven || key == "datafname";
    }
  }
  // The summary mode takes --prefix for its own files; without it, --prefix names ofprefix.
  if (line.summary.Requested()) return true;
  if (!line.summary.prefix.empty()) line.sources.overrides.emplace_back("ofprefix", line.summary.prefix);
  // With an alignment given, ormel.conf is not picked up even when it exists. With neither named
  // and no such file, a plain run or --print-settings becomes kUsage, and the result is still
  // true; help and version stay as they are.
  if (!settingsNamed && !alignmentGiven) {
    if (FileExists(kDefaultSettingsFile))
      line.sources.settingsPath = kDefaultSettingsFile;
    else if (line.action == CommandLine::Action::kRun ||
             line.action == CommandLine::Action::kPrintSettings)
      line.action = CommandLine::Action::kUsage;
  }
  return true;
}

std::string UsageText() {
  std::string text =
      "Usage: ormel -s ALIGNMENT [options]      a search with the default settings\n"
      "       ormel -c SETTINGS [options]       a search with the settings of a file\n"
      "       ormel [-b] [SETTINGS]             the same; SETTINGS defaults to ormel.conf\n"
      "\nOptions:\n";
  for (const KeyOption& o : kKeyOptions) {
    std::string names = std::string(o.shortName ? o.shortName : "") + (o.shortName ? ", " : "") +
                        o.longName + " " + o.valueName;
    // The 28 columns line the help up with the fixed lines below, and a longer name still gets one
    // space. "-s, --alignment FILE" has 20 characters, so 8 spaces follow.
    names.resize(std::max<size_t>(names.size() + 1, 28), ' ');
    text += "  " + names + o.help + "\n";
  }
  text +=
      "  -c, --config FILE           settings file (keys not in it take their defaults)\n"
      "  --set KEY=VALUE             any setting; --KEY VALUE and --KEY=VALUE too\n"
      "  --redo                      run again, replacing the results of an earlier run\n"
      "  -b, --batch                 do not wait for Enter at the end\n"
      "  --print-settings            print the settings in force as a settings file, run nothing\n"
      "  --support TREE --trees FILE supports of FILE's trees on TREE and their consensus\n"
      "                              (--measure fbp|tbe, --prefix PREFIX); no search\n"
      "  -h, --help                  this summary\n"
      "  --version                   version, compiler and likelihood kernels\n"
      "\nThe command line wins over the settings file. Rerunning the same command continues an\n"
      "unfinished run from its checkpoint; results of an earlier run are replaced only with\n"
      "--redo.\n"
      "Every setting and its default: README.md, or ormel -s ALIGNMENT --print-settings.";
  return text;
}

std::string VersionText() {
#if defined(__clang__)
  // clang defines __GNUC__ too, so it has to be tested first.
  const std::string compiler = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  const std::string compiler = std::string("g++ ") + __VERSION__;
#else
  const std::string compiler = "unknown compiler";
#endif
  // The kernel line comes from the running program, not the build flags; a name other than avx2 is
  // reported as portable.
  return std::string("ORMEL version ") + kOrmelVersion + " (" + kOrmelVersionDate + ")\n" +
         "compiled by " + compiler + "\n" + "SIMD: " +
         (std::strcmp(ActiveKernels().name, "avx2") == 0 ? "AVX2+FMA" : "portable (no AVX2+FMA)") +
         " likelihood kernels on this CPU";
}
