#include "run/EarlierRun.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/Files.h"
#include "search/Checkpoint.h"
#include "search/RunSettings.h"

namespace {

// Files that hold results: one of these under the prefix is a result of an earlier run. The
// screen log is not among them: a run that stopped on a wrong setting leaves one too.
constexpr const char* kResultSuffixes[] = {".best.tre", ".boot.tre", ".report"};

constexpr const char* kHowToReplace =
    "Give --redo (or redo = 1) to run again and replace them, or another prefix (-p).";

}  // namespace

std::string FinishedMarkName(const std::string& ofprefix) {
  return OutputFileName(ofprefix, "", ".finished");
}

void PrepareOutputFolder(const std::string& ofprefix) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(ofprefix).parent_path();
  if (folder.empty()) return;
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (fs::is_directory(status)) return;
  if (fs::exists(status))
    throw ErrorException("The output folder %s of ofprefix %s is a file, not a folder",
        folder.c_str(), ofprefix.c_str());
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && !fs::is_directory(parent, error))
    throw ErrorException(
        "The output folder %s of ofprefix %s does not exist, and neither does %s: "
        "create it, or give another prefix",
        folder.c_str(), ofprefix.c_str(), parent.c_str());
  if (!fs::create_directory(folder, error) && !fs::is_directory(folder))
    throw ErrorException("Could not create the output folder %s of ofprefix %s: %s", folder.c_str(),
        ofprefix.c_str(), error.message().c_str());
}

EarlierRun CheckEarlierRun(const RunSettings& s) {
  if (s.restart) return EarlierRun::kNone;
  const std::string& prefix = s.ofprefix;
  // Nothing is removed: each file of the earlier run is replaced only when this run writes
  // its own, so a run that fails on the way destroys nothing it did not replace.
  if (s.redo) return EarlierRun::kNone;
  if (FileExists(FinishedMarkName(prefix)))
    throw ErrorException(
        "The run of prefix %s has finished (%s), and its results stay as they "
        "are.\n%s",
        prefix.c_str(), FinishedMarkName(prefix).c_str(), kHowToReplace);
  // Replicates that processes shared leave their finished ones and a set per replicate.
  const bool checkpoint = (FileExists(OutputFileName(prefix, "", ".pop.check")) &&
                              FileExists(OutputFileName(prefix, "", ".adap.check"))) ||
                          FileExists(OutputFileName(prefix, "", ".reps.check")) ||
                          SharedCheckpointExists(prefix);
  // A bootstrap after its ML search continues from either part; a bootstrap alone only from a
  // checkpoint that holds its replicates, and any other is a result like the others.
  if (checkpoint && (s.bootstrapreps == 0 || s.bootstrapsearch ||
                        FileExists(OutputFileName(prefix, "", ".boot.check"))))
    return EarlierRun::kUnfinished;
  for (const char* suffix : kResultSuffixes) {
    const std::string name = OutputFileName(prefix, "", suffix);
    if (FileExists(name))
      throw ErrorException(
          "Results of an earlier run carry the prefix %s (%s), and they stay as "
          "they are.\n%s",
          prefix.c_str(), name.c_str(), kHowToReplace);
  }
  if (checkpoint)
    throw ErrorException(
        "The checkpoint of an earlier search carries the prefix %s (%s), and a "
        "bootstrap run cannot continue it.\n%s",
        prefix.c_str(), OutputFileName(prefix, "", ".pop.check").c_str(), kHowToReplace);
  return EarlierRun::kNone;
}

void MarkRunFinished(const std::string& ofprefix) {
  WriteFailure failure;
  const std::string name = FinishedMarkName(ofprefix);
  if (!WriteDurably(name, "finished\n", failure))
    throw ErrorException("Could not write %s: %s", name.c_str(), std::strerror(failure.error));
}
