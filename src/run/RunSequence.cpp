#include "run/RunSequence.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "base/BuildInfo.h"
#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "run/CommandLine.h"
#include "run/EarlierRun.h"
#include "run/OutputLock.h"
#include "run/Ranks.h"
#include "run/ReportFile.h"
#include "run/ScratchFolders.h"
#include "run/SettingsTable.h"
#include "run/SupportSummary.h"
#include "run/TextReport.h"
#include "run/VorbConfig.h"
#include "search/Checkpoint.h"
#include "search/ModelSelection.h"
#include "search/Population.h"
#include "tree/Constraint.h"
#include "util/RandomSource.h"

namespace {

int32_t ChooseSeed(int randseed) {
  if (randseed >= 1) return randseed;
  // Only the clock matters here; which C library generator turns it into 1..10000 does not.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return std::rand() % 10000 + 1;
}

// A run that only scores the tree of "fixedtree": it is the starting tree, no generation
// runs, and the final optimisation brings its branch lengths and every free model value to
// convergence.
void UseFixedTree(VorbConfig& config) {
  if (config.bootstrapreps > 0)
    throw ErrorException(
        "fixedtree = %s scores one tree, which a bootstrap run cannot: give bootstrapreps = 0",
        config.fixedtree.c_str());
  if (config.restart)
    throw ErrorException("fixedtree = %s runs no search, so there is nothing to restart: give "
                         "restart = 0",
        config.fixedtree.c_str());
  config.streefname = config.fixedtree;
  config.stopgen = 0;
  config.searchreps = 1;
  config.searchtime = 0;
  config.finalmodelopt = true;
  // Nothing of a search to save, and nothing for a rerun to continue.
  config.writecheckpoints = false;
}

// The settings that model selection chooses, as rank 0 sends them to the others.
std::string ChosenModelText(const RunSettings& s) {
  return s.ratematrix + '\t' + s.statefrequencies + '\t' + s.invariantsites + '\t' +
         s.ratehetmodel + '\t' + std::to_string(s.numratecats) + '\t' + s.empiricalambiguity;
}

void UseChosenModel(RunSettings& s, const std::string& text) {
  std::istringstream fields(text);
  std::string numratecats;
  if (!std::getline(fields, s.ratematrix, '\t') ||
      !std::getline(fields, s.statefrequencies, '\t') ||
      !std::getline(fields, s.invariantsites, '\t') ||
      !std::getline(fields, s.ratehetmodel, '\t') || !std::getline(fields, numratecats, '\t') ||
      !std::getline(fields, s.empiricalambiguity))
    throw ErrorException("The model chosen by rank 0 cannot be read: \"%s\".", text.c_str());
  s.numratecats = std::atoi(numratecats.c_str());
}

// A rank other than the first writes nothing of the run's own: its console is silent and its
// files go to a scratch folder of its own, removed at the end. Restores the console first, so
// that an error that ends the rank reaches its standard output.
class WorkerScratch {
 public:
  explicit WorkerScratch(bool worker, bool silence = true) : quiet(silence) {
    if (!worker) return;
    if (quiet) MessageLog::Instance().SetConsole(&silent);
    folder = MakeScratchFolder(std::filesystem::temp_directory_path().string());
  }
  ~WorkerScratch() {
    if (folder.empty()) return;
    if (quiet) MessageLog::Instance().SetConsole(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  WorkerScratch(const WorkerScratch&) = delete;
  WorkerScratch& operator=(const WorkerScratch&) = delete;
  std::string Prefix() const { return folder + "/rank"; }

 private:
  std::ostream silent{nullptr};
  std::string folder;
  bool quiet = true;
};

// A replicate continued from its checkpoint set runs in a population of its own, set up as
// in a process that starts from the checkpoint: one that did other work holds state the
// checkpoint does not describe, and the replicate would not end as it would have. Its files
// go to a scratch folder; its checkpoints to the set.
class FreshContinuation {
 public:
  FreshContinuation(
      const VorbConfig& c, HKYData& d, const std::string& prefix, std::function<void()> p = nullptr)
      : config(c), data(d), sharedPrefix(prefix), poll(std::move(p)) {}
  std::string Run(int number, const std::string& state) {
    Population population;
    Prepare(population, number, state);
    return population.WorkReplicate(number, false);
  }
  // `mlText`: what the bootstrap's replicates start from, as BeginBootstrapWorker takes it.
  std::string RunBootstrap(int number, const std::string& state, const std::string& mlText) {
    // A fresh process has the weights as read; this one may have a replicate's.
    data.RestoreWeights();
    Population population;
    Prepare(population, number, state);
    population.BeginBootstrapWorker(mlText);
    return population.WorkBootstrap(number);
  }

 private:
  void Prepare(Population& population, int number, const std::string& state) {
    if (scratch == nullptr) scratch = std::make_unique<WorkerScratch>(true, false);
    own = config;
    own.ofprefix = scratch->Prefix() + std::to_string(number);
    own.htmlreport = false;
    own.restart = false;
    population.Setup(own, data);
    LoadConstraints(population.Context().moves.constraints, own.constraintfile, data);
    population.SetCheckpointPrefix(sharedPrefix);
    population.ShareReplicates(true);
    population.UseSharedStateText(state);
    population.SetPoll(poll);
  }

  const VorbConfig& config;
  HKYData& data;
  std::string sharedPrefix;
  std::function<void()> poll;
  std::unique_ptr<WorkerScratch> scratch;
  VorbConfig own;  // the settings of the population in work, which keeps a pointer to them
};

// The search replicates of a run as its ranks share them.
class SearchSeries : public SharedSeries {
 public:
  SearchSeries(Population& p, bool restart, FreshContinuation& c, std::string s)
      : population(p), fresh(!restart), continuation(c), state(std::move(s)) {}
  std::string Work(int number) override {
    if (population.HasSharedSet(number)) return continuation.Run(number, state);
    std::string record = population.WorkReplicate(number, fresh);
    fresh = false;
    return record;
  }
  void Take(const std::string& record) override { population.TakeReplicate(record); }
  bool TimeLeft() override { return population.ReplicateTimeLeft(); }
  void Keep(int number, const std::string& record) override {
    population.KeepSharedRecord(number, record);
  }
  int Finished() override { return static_cast<int>(population.Replicates().Results().size()); }
  std::map<int, std::string> Kept() override { return population.TakeSharedKept(false); }
  void RunHere(int number) override {
    if (population.HasSharedSet(number)) {
      Take(continuation.Run(number, state));
      return;
    }
    // The replicate is recorded where it ran; only the run's file of finished ones is left.
    population.WorkReplicate(number, fresh);
    fresh = false;
    population.CommitSharedTake(number);
  }

 private:
  Population& population;
  bool fresh;  // the population is as SetStartingConditions left it, with the run seed
  FreshContinuation& continuation;
  std::string state;  // rank 0's SharedStateText
};

class BootstrapSeries : public SharedSeries {
 public:
  BootstrapSeries(Population& p, FreshContinuation& c, std::string s)
      : population(p), continuation(c), state(std::move(s)) {}
  // What the replicates start from, once the bootstrap begins (BeginBootstrapWorker's text).
  void StartFrom(const std::string& text) { mlText = text; }
  std::string Work(int number) override {
    if (population.HasSharedSet(number)) return continuation.RunBootstrap(number, state, mlText);
    return population.WorkBootstrap(number);
  }
  void Take(const std::string& record) override { population.TakeBootstrap(record); }
  bool TimeLeft() override { return population.BootstrapTimeLeft(); }
  void Keep(int number, const std::string& record) override {
    population.KeepSharedRecord(number, record);
  }
  int Finished() override { return population.BootstrapNumber() - 1; }
  std::map<int, std::string> Kept() override { return population.TakeSharedKept(true); }
  void RunHere(int number) override { Take(Work(number)); }

 private:
  Population& population;
  FreshContinuation& continuation;
  std::string state;  // rank 0's SharedStateText
  std::string mlText;
};

// One process that continues a series of shared replicates: it runs them itself, in order.
class LocalRanks : public Ranks {
 public:
  int Rank() const override { return 0; }
  int Size() const override { return 1; }
  int32_t ShareSeed(int32_t seed) override { return seed; }
  std::string ShareText(const std::string& text) override { return text; }
  void Coordinate(SharedSeries& series, int replicates, SharedSeries*) override {
    std::map<int, std::string> kept = series.Kept();
    bool ran = false;
    for (int number = series.Finished() + 1; number <= replicates; ++number) {
      const auto record = kept.find(number);
      if (record != kept.end()) {
        series.Take(record->second);
        continue;
      }
      if (ran && !series.TimeLeft()) break;
      series.RunHere(number);
      ran = true;
    }
  }
  void Poll() override {}
  void Work(SharedSeries&) override {}
  void AbortAll(int) override {}
};

// Rank 0's replicates, run as a worker runs them: on data, a population and a scratch folder
// of their own, set up as a worker process sets itself up, so that each ends as it would on a
// worker whatever rank 0 took in between. Made when first needed.
class RankZeroWork {
 public:
  RankZeroWork(
      const VorbConfig& c, const std::string& prefix, int32_t s, std::string shared, Ranks& r)
      : config(c), sharedPrefix(prefix), seed(s), state(std::move(shared)), ranks(r) {}

  SharedSeries& Searches() {
    Prepare(true);
    return *searches;
  }
  // `mlText` as the workers hear it before the bootstrap.
  SharedSeries& Bootstraps(const std::string& mlText) {
    Prepare(config.bootstrapreps == 0 || config.bootstrapsearch);
    if (!inBootstrap) {
      population->BeginBootstrapWorker(mlText);
      boots->StartFrom(mlText);
    }
    inBootstrap = true;
    return *boots;
  }

 private:
  void Prepare(bool searchStart) {
    if (population != nullptr) return;
    const MessageSilence quiet;
    scratch = std::make_unique<WorkerScratch>(true, false);
    own = config;
    own.ofprefix = scratch->Prefix();
    own.htmlreport = false;
    own.restart = false;
    ReadData(data, own.datafname, own.ofprefix, false);
    population = std::make_unique<Population>();
    population->Context().moves.random.SetSeed(seed);
    population->Setup(own, data);
    population->SetCheckpointPrefix(sharedPrefix);
    population->ShareReplicates(true);
    LoadConstraints(population->Context().moves.constraints, own.constraintfile, data);
    if (searchStart) {
      population->SetStartingConditions();
      population->WriteTreeLogLine(-1);
    }
    population->UseSharedStateText(state);
    population->SetPoll([this] { ranks.Poll(); });
    continuation =
        std::make_unique<FreshContinuation>(own, data, sharedPrefix, [this] { ranks.Poll(); });
    searches = std::make_unique<SearchSeries>(
        *population, state.find("\tr") != std::string::npos, *continuation, state);
    boots = std::make_unique<BootstrapSeries>(*population, *continuation, state);
  }

  // Setting up prints what rank 0 printed already.
  struct MessageSilence {
    MessageSilence() { MessageLog::Instance().Silence(true); }
    ~MessageSilence() { MessageLog::Instance().Silence(false); }
  };

  const VorbConfig& config;
  std::string sharedPrefix;
  int32_t seed;
  std::string state;
  Ranks& ranks;
  VorbConfig own;
  std::unique_ptr<WorkerScratch> scratch;
  HKYData data;  // before the population, whose trees read it
  std::unique_ptr<Population> population;
  std::unique_ptr<FreshContinuation> continuation;
  std::unique_ptr<SearchSeries> searches;
  std::unique_ptr<BootstrapSeries> boots;
  bool inBootstrap = false;
};

// The searches and the bootstrap of a run spread over its ranks: rank 0 runs a single ML
// search itself and hands out the replicates of both series, running some of them too when
// `rankZeroWorks`.
void RunSpread(Population& population, const VorbConfig& config, HKYData& data,
    const std::string& sharedPrefix, int32_t seed, Ranks& ranks, bool rankZeroWorks) {
  const bool worker = ranks.Rank() != 0;
  // A restart may be in the bootstrap already, under a seed of the earlier run.
  const std::string state = ranks.ShareText(worker ? "" : population.SharedStateText());
  bool restart = config.restart;
  if (worker) {
    population.UseSharedStateText(state);
    restart = state.find("\tr") != std::string::npos;
  }
  FreshContinuation continuation(config, data, sharedPrefix);
  SearchSeries searches(population, restart, continuation, state);
  BootstrapSeries boots(population, continuation, state);
  const bool combined = config.bootstrapreps == 0 || config.bootstrapsearch;
  if (worker) {
    if (combined && population.ReplicateMode() && !population.BootstrapPhase()) ranks.Work(searches);
    if (config.bootstrapreps > 0) {
      const std::string mlText = ranks.ShareText("");
      population.BeginBootstrapWorker(mlText);
      boots.StartFrom(mlText);
      ranks.Work(boots);
    }
    return;
  }
  std::unique_ptr<RankZeroWork> own;
  if (rankZeroWorks && ranks.Size() > 1)
    own = std::make_unique<RankZeroWork>(config, sharedPrefix, seed, state, ranks);
  if (!combined) {
    population.BeginBootstrapAlone();
    ranks.ShareText("");
    ranks.Coordinate(boots, config.bootstrapreps, own ? &own->Bootstraps("") : nullptr);
    population.EndBootstrapAlone();
    return;
  }
  if (!population.BootstrapPhase()) {
    if (population.ReplicateMode()) {
      ranks.Coordinate(searches, config.searchreps, own ? &own->Searches() : nullptr);
      population.EndReplicates();
    } else {
      // Rank 0's own search keeps the checkpoint of a single one.
      population.ShareReplicates(false);
      population.Run();
      population.ShareReplicates(true);
    }
  }
  if (!population.BootstrapAfterSearch()) return;
  const bool bootstrap = population.BeginBootstrapAfterSearch();
  const std::string mlText = bootstrap ? population.BootstrapStartText() : "";
  ranks.ShareText(mlText);
  boots.StartFrom(mlText);
  // Without a bootstrap the workers are told at their first request.
  ranks.Coordinate(boots, bootstrap ? config.bootstrapreps : 0,
      own && bootstrap ? &own->Bootstraps(mlText) : nullptr);
  if (bootstrap) population.EndBootstrapAfterSearch();
}

void RunGuarded(const CommandLine& line, Ranks* ranks) {
  if (line.summary.Requested()) {
    RunSupportSummary(line.summary);
    return;
  }
  const bool spread = ranks != nullptr && ranks->Size() > 1;
  const bool worker = spread && ranks->Rank() != 0;
  // A rank that was killed left its scratch folder behind.
  std::error_code noTemp;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(noTemp);
  if (!noTemp) RemoveAbandonedScratch(temp.string());
  WorkerScratch scratch(worker);
  VorbConfig config;
  VorbConfig::ReadSettings(config, line.sources);
  const bool fixedTree = !config.fixedtree.empty() && config.fixedtree != "none";
  if (fixedTree) UseFixedTree(config);
  // The checkpoints of every rank go beside rank 0's files, where a restart finds them.
  const std::string sharedPrefix = config.ofprefix;
  if (worker) {
    config.ofprefix = scratch.Prefix();
    config.htmlreport = false;
  }

  // Before any work: a run that cannot write its results, or would replace those of an
  // earlier run, stops here.
  PrepareOutputFolder(config.ofprefix);
  // Held to the end of the run: from here on the files of ofprefix are this run's.
  const OutputLock lock(OutputFileName(config.ofprefix, "", ".lock"));
  // A checkpoint that a kill stopped between its renames is completed before anything looks
  // at the files of the earlier run.
  CheckpointFiles::FinishCommit(config.ofprefix);
  // The same command again, where a checkpoint of its run exists, continues that run as a
  // restart would (its own ".restartN" files, the earlier ones left as they are).
  const bool resumed = CheckEarlierRun(config) == EarlierRun::kUnfinished;
  if (resumed) config.restart = true;
  if (spread && ((config.searchreps < 2 && config.bootstrapreps == 0) || config.searchtime > 0))
    throw ErrorException(
        "Only search and bootstrap replicates are shared among MPI ranks: searchreps above 1 or "
        "bootstrapreps, and no searchtime.\nRun this one as a single process.");

  const std::string screenLog =
      OutputFileName(config.ofprefix, RestartSuffix(config.ofprefix, config.restart), ".screen.log");
  MessageLog::Instance().OpenLogFile(screenLog);
  // Every file changed since the screen log was made is one of this run's. The file system's
  // own clock, not the process's: its coarse timestamps may lag behind the time of day.
  std::error_code noTime;
  auto runStart = std::filesystem::last_write_time(screenLog, noTime);
  if (noTime) runStart = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);

  MessageLog::Print("Running serial ORMEL, version %s (%s)\n", kOrmelVersion, kOrmelVersionDate);
  if (!line.sources.settingsPath.empty())
    MessageLog::Print("Reading config file %s", line.sources.settingsPath.c_str());
  if (resumed)
    MessageLog::Print("Continuing the unfinished run of prefix %s from its checkpoint (--redo "
                      "starts afresh instead)",
        config.ofprefix.c_str());

  // Lives to the end of the run: the population and its trees keep references to it.
  HKYData data;
  // Rank 0 writes the compressed copy beside the data; the others would race it for the name.
  ReadData(data, config.datafname, config.ofprefix, !worker);

  // A clock seed is rank 0's on every rank, so that every rank runs the same replicates.
  const int32_t seed = spread ? ranks->ShareSeed(ChooseSeed(config.randseed))
                              : ChooseSeed(config.randseed);
  Criterion criterion;
  // The search takes over the constraints the selection read: the file is read and announced
  // once.
  std::optional<std::vector<Constraint>> selectionConstraints;
  if (SelectionCriterion(config.modelselection, criterion)) {
    // Rank 0 alone selects: every rank would fit the same candidates to the same choice.
    if (!worker)
      selectionConstraints =
          SelectModel(config, data, RestartSuffix(config.ofprefix, config.restart), seed)
              .constraints;
    if (spread) UseChosenModel(config, ranks->ShareText(ChosenModelText(config)));
    if (config.modelselectiononly) {
      MessageLog::Print("modelselectiononly is set: the run ends after model selection.");
      return;
    }
  }

  // Destroyed before the data, whose matrix its trees read.
  Population population;
  population.Context().moves.random.SetSeed(seed);
  population.Setup(config, data);
  population.SetCheckpointPrefix(sharedPrefix);
  population.ShareReplicates(spread);
  ConstraintList& constraints = population.Context().moves.constraints;
  const auto loadConstraints = [&]() {
    if (selectionConstraints)
      constraints.Replace(*selectionConstraints);
    else
      LoadConstraints(constraints, config.constraintfile, data);
  };

  const auto readCheckpoint = [&population, resumed](bool shared = false) {
    try {
      if (shared)
        population.ReadSharedCheckpoint();
      else
        population.ReadCheckpoint();
    } catch (const ErrorException& error) {
      if (!resumed) throw;
      throw ErrorException("%s\nGive --redo (or redo = 1) to start afresh and replace it, or "
                           "another prefix (-p).",
          error.Message());
    }
  };
  if (config.bootstrapreps == 0 || config.bootstrapsearch) {
    loadConstraints();
    // Replicates that ranks shared go on in that form, with any number of processes; so do
    // those of one process under MPI. Only rank 0 reads: the others take what it hands out.
    const auto exists = [&config](const char* suffix) {
      return FileExists(OutputFileName(config.ofprefix, "", suffix));
    };
    const bool sharedRestart =
        config.restart && !worker &&
        (SharedCheckpointExists(config.ofprefix) ||
            ((exists(".reps.check") || exists(".boot.check")) && !exists(".pop.check")) ||
            (spread && (population.ReplicateMode() ||
                           (population.BootstrapAfterSearch() && exists(".boot.check")))));
    if (config.restart && !worker) {
      if (sharedRestart) {
        // Rank 0 holds the result's individual in a tree of its own.
        population.SetStartingConditions();
        readCheckpoint(true);
      } else {
        readCheckpoint(false);
      }
    } else {
      if (fixedTree)
        MessageLog::Print("Scoring the tree of %s without a search: its branch lengths and every "
                          "free model value are optimised",
            config.fixedtree.c_str());
      population.SetStartingConditions();
      population.WriteTreeLogLine(-1);
    }
    if (spread || sharedRestart) {
      LocalRanks here;
      RunSpread(population, config, data, sharedPrefix, seed, spread ? *ranks : here,
          config.mpirankzeroworks);
      if (worker) return;
    } else {
      // A restart inside the bootstrap goes on there; the ML search is over.
      if (!population.BootstrapPhase()) population.RunSearches();
      if (population.BootstrapAfterSearch()) population.RunBootstrapAfterSearch();
    }
    if (config.htmlreport) WriteRunReport(config, data, population);
    ReportRun(population, data, config, runStart);
    MarkRunFinished(config.ofprefix);
    return;
  }
  // Only a checkpoint that holds the bootstrap's replicates can continue one (an earlier
  // version's bootstrap wrote none, and a search's is of no replicate); shared replicates
  // have their sets from the start.
  const bool bootCheck = FileExists(OutputFileName(config.ofprefix, "", ".boot.check"));
  if (config.restart && !worker && !bootCheck && !SharedCheckpointExists(config.ofprefix))
    throw ErrorException(
        "Restarting of bootstrap runs is not supported.\nYou should simply start a new bootstrap "
        "run and\ncombine all trees obtained into one bootstrap sample.");
  if (config.inferinternalstateprobs)
    throw ErrorException("You cannont infer internal states during a bootstrap run!");
  population.Context().modelSpec.PrintModelReport();
  MutationSchedule& schedule = population.Schedule();
  if (population.Indiv(0).GetModel().ParamsToMutate().empty()) {
    MessageLog::Print(
        "NOTE: Model contains no mutable parameters!\nSetting model mutation weight to zero.\n");
    schedule.modelWeight = 0;
    schedule.Recompute();
  }
  loadConstraints();
  // A series that ranks shared goes on in that form, with any number of processes; so does
  // one process's under MPI, its current replicate becoming a set.
  const bool sharedRestart =
      config.restart && !worker &&
      (spread || SharedCheckpointExists(config.ofprefix) ||
          (bootCheck && !FileExists(OutputFileName(config.ofprefix, "", ".pop.check"))));
  if (spread || sharedRestart) {
    if (sharedRestart) readCheckpoint(true);
    LocalRanks here;
    RunSpread(population, config, data, sharedPrefix, seed, spread ? *ranks : here,
        config.mpirankzeroworks);
    if (worker) return;
  } else {
    if (config.restart) readCheckpoint();
    population.RunBootstrap();
  }
  if (config.htmlreport) WriteRunReport(config, data, population);
  MarkRunFinished(config.ofprefix);
}

int PrintSettings(const CommandLine& line) {
  VorbConfig config;
  try {
    VorbConfig::ReadSettings(config, line.sources);
  } catch (const ErrorException& error) {
    MessageLog::Print("\nERROR: %s\n\n", error.Message());
    return kExitFailure;
  }
  PrintLines(SettingsFileText(config));
  return kExitSuccess;
}

}  // namespace

void ReportFailure(const FailureCode& failure) {
  const char* cause = nullptr;
  switch (failure.code) {
    case Failure::kNoMemory:
      MessageLog::Print("not able to allocate enough memory!!!");
      return;
    case Failure::kNothingToReclaim:
      cause = "Every conditional likelihood array is in use and none can be given back";
      break;
    case Failure::kUnrepresentable:
      cause = "Conditional likelihoods fell below what can be represented, even with rescaling";
      break;
  }
  MessageLog::Print("\nERROR: %s.  Please report this error to %s.\n\n", cause,
      "the project's issue tracker");
}

int RunProgram(int argc, const char* const* argv, Ranks* ranks) {
  CommandLine line;
  if (!ParseCommandLine(argc, argv, line)) return kExitUsage;
  switch (line.action) {
    case CommandLine::Action::kHelp:
      PrintLines(UsageText());
      return kExitSuccess;
    case CommandLine::Action::kUsage:
      PrintLines(UsageText());
      return kExitUsage;
    case CommandLine::Action::kVersion:
      PrintLines(VersionText());
      return kExitSuccess;
    case CommandLine::Action::kPrintSettings:
      return PrintSettings(line);
    case CommandLine::Action::kRun:
      break;
  }
  // Only the first rank has the user at its console.
  if (ranks != nullptr && ranks->Rank() != 0) line.batch = true;

  int exitCode = kExitSuccess;
  try {
    RunGuarded(line, ranks);
  } catch (const ErrorException& error) {
    MessageLog::Print("\nERROR: %s\n\n", error.Message());
    exitCode = kExitFailure;
  } catch (const FailureCode& failure) {
    ReportFailure(failure);
    exitCode = kExitFailure;
  } catch (const std::bad_alloc&) {
    MessageLog::Print("\nERROR: %s\n\n",
        "Not enough memory for this run: the system refused an allocation.\nReduce nindivs or "
        "the size of the data, or run on a machine with more memory.");
    exitCode = kExitFailure;
  } catch (const std::exception& error) {
    // A library failure the program did not foresee (a length or range error, ...): the run
    // cannot go on, but it ends in a message and a failure code rather than an abort.
    MessageLog::Print("\nERROR: The run stopped on an unexpected failure: %s\nPlease report "
                      "this error with the settings and data that produced it.\n\n",
        error.what());
    exitCode = kExitFailure;
  }

  // The summary mode is a tool for scripts: it never waits.
  if (!line.batch && !line.summary.Requested()) {
    MessageLog::Print("\n-Press enter to close program.-");
    std::getchar();
  }
  if (!MessageLog::Instance().CloseLogFile()) {
    // The screen log is closed now, so this reaches the console only.
    MessageLog::Print("\nERROR: %s\n\n", MessageLog::Instance().WriteProblem().c_str());
    exitCode = kExitFailure;
  }
  return exitCode;
}
