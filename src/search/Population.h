#pragma once
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "report/RunTrace.h"
#include "search/Checkpoint.h"
#include "search/Individual.h"
#include "search/MutationSchedule.h"
#include "search/Replicates.h"
#include "search/ResultFiles.h"
#include "search/RunLogs.h"
#include "search/SearchContext.h"

class Bipartition;
class CheckpointFiles;
class HKYData;
class SprRound;
class Tree;
struct RunSettings;

// The individuals of one array that share one topology (they descend from one tree without
// a topology mutation since), so that a child can reuse a sibling's Tree object and change
// only its branch lengths.
struct TopologyRecord {
  std::vector<int> members;  // individual indices in increasing order; capacity for all
  size_t cursor = 0;         // where the next search for a reusable tree continues
};

// An individual's index and first its score, then its cumulative selection probability.
struct SelectionEntry {
  int index = 0;
  double value = 0.0;
};

// Everything the search works on: two arrays of individuals (the current generation and the
// one being built, swapped every generation), the mutation schedule, the Tree objects, the
// bookkeeping of the best individual, the progress logs and the result files.
//
// Tree objects: every one belongs to `treeStore` for the whole run and is at any time either
// the tree of exactly one individual of the current array or on the spare stack. The store
// is filled at the start (two trees per individual), so the generation loop never creates a
// tree.
class Population {
 public:
  // Stops the run when fewer seconds than this remain of the time limit.
  static constexpr int kTimeLimitMargin = 120;

  Population();
  ~Population();
  Population(const Population&) = delete;
  Population& operator=(const Population&) = delete;

  // Everything that can be done before any tree exists: the model settings, the
  // schedule, the logs (and the result file names), the data's tip strings and empirical
  // frequencies, both arrays, the conditional-likelihood pool and the tree-wide settings.
  // Throws ErrorException for model and memory settings the run cannot use.
  void Setup(const RunSettings& settings, HKYData& data);
  // The first individual's tree and model (a random or a parsimony stepwise-addition tree,
  // or from the "streefname" file), scored, optionally refined, and copied to every other
  // individual. Throws ErrorException for fixed or unmutated model values that nothing
  // supplies, and for a faulty starting file.
  void SetStartingConditions();
  // Generations until a termination rule, a limit or the user stops the search, then the
  // final optimisation, the result files and the closing of the logs. Throws ErrorException
  // (after all closing work) when a result file could not be written.
  void Run();
  // The search of an ordinary run, after SetStartingConditions or ReadCheckpoint: Run() when
  // "searchreps" is 1 and "searchtime" 0, otherwise RunReplicates().
  void RunSearches();
  // Independent searches, each from its own start and random stream (replicate k > 1 starts
  // from fresh starting conditions with ReplicateSeed(run seed, k) and a schedule, counters
  // and swap memory as at the start of a run). Runs "searchreps" of them, then more while the
  // mean time of one still fits into "searchtime"; the time limit, or 'y' at the interrupt
  // prompt, ends the series after the current one. The best (highest final lnL) gives the
  // result files; every replicate's score, distance to the best and tree go to the screen,
  // "<prefix>.replicates.log" and "<prefix>.replicates.tre".
  void RunReplicates();
  // The parts of RunReplicates for a series spread over processes. A worker runs replicate
  // `number` (`fresh`: the population is as SetStartingConditions left it, and the
  // replicate is the first) and returns its record: a ReplicateRecord::CheckpointLine, then
  // the best individual's model and tree as KeptBestText writes them. The process that
  // writes the files takes the records in replicate order, then ends the series.
  std::string WorkReplicate(int number, bool fresh);
  void TakeReplicate(const std::string& record);
  void EndReplicates();
  // Whether the time limit leaves room for another replicate (saying so when not).
  bool ReplicateTimeLeft() const;
  // Run() without its closing work: the start messages, the generations, the final
  // optimisation and the last run-log line.
  void Search();
  // The closing work after the last search: the logs, internal states, "finished". Throws
  // ErrorException when a result file could not be written.
  void FinishRun();

  void NextGeneration();
  // One generation as the loop makes it, without its logs and interval work: the counter
  // advanced, then NextGeneration and RecordGeneration.
  void StepGeneration();
  // The schedule's bookkeeping of the generation just made, and what follows from it: the
  // generation of the last topological improvement, a tree-log line when the best made one,
  // a problog line (with the mostly useless files) when the probabilities changed.
  void RecordGeneration();
  // Scores dirty individuals, finds the best and turns scores into selection probabilities.
  void CalcFitness();
  void FinalOptimization();
  // The best-tree file and, with "outputphyliptree", the PHYLIP file; each is written under a
  // temporary name and renamed over the old file once complete. Returns false (with the
  // problem in the result files' WriteError) when either could not be written.
  bool WriteBestTree(const std::string& fileName);

  // The three checkpoint files "<ofprefix>.adap.check" (the schedule image), ".pop.check"
  // (random state, counters, every individual's model and tree) and, when "uniqueswapbias"
  // is above 0, ".swaps.check" (the swap list), with ".reps.check" or ".boot.check" in runs
  // of replicates or a bootstrap: one set, replaced as a whole (CheckpointFiles::Commit). A
  // failure is printed; the search goes on.
  void WriteCheckpoint();
  // The schedule, the counters (startTime moved back by the saved elapsed time, from now when
  // `fromNow`), every individual and the swap list, from the checkpoint `files`.
  void ReadSearchState(const CheckpointFiles& files, bool fromNow);
  // Instead of SetStartingConditions after Setup: restores the schedule, the random source,
  // the counters, startTime (moved back by the saved elapsed time), every individual and
  // the swap list. Throws ErrorException naming the file when one is missing, damaged, or
  // does not fit this run's data or settings.
  void ReadCheckpoint();
  // The replicate part of a checkpoint: the run seed, the current replicate, when it began,
  // the finished replicates' results and the best one's model and tree, all exact.
  std::string ReplicateCheckpointText() const;
  // Restores what ReplicateCheckpointText wrote (or, without that file, the first replicate
  // of a run that had no replicates). Throws ErrorException naming the file.
  void ReadReplicateCheckpoint();
  // Every replicate of a bootstrap run, each from its own seed (BootstrapSeed) on weights
  // drawn from the data's, then the logs are closed and the consensus written. An interrupt
  // answered 'y' abandons the current replicate and keeps the others. After ReadCheckpoint it
  // goes on inside the replicate the checkpoint was written in.
  void RunBootstrap();
  // After the ML search of a run with "bootstrapsearch" (RunSearches, whose best is the ML
  // result): the bootstrap replicates from the next unfinished one, then the best-tree file
  // again, the logs closed, the consensus and the support tree. An interrupt answered 'y'
  // abandons the current replicate, and the supports come from the finished ones.
  void RunBootstrapAfterSearch();
  // The parts of both for a series spread over processes. Rank 0 begins (BeginBootstrapAlone,
  // or BeginBootstrapAfterSearch, false when the ML search was stopped), takes the workers'
  // records in replicate order, and ends; a worker begins with rank 0's ML individual as
  // KeptBestText wrote it (unused unless the replicates start from it) and returns the
  // record of each replicate it runs: a ReplicateRecord::CheckpointLine, then its line of
  // the bootstrap tree file.
  void BeginBootstrapAlone();
  void EndBootstrapAlone();
  bool BeginBootstrapAfterSearch();
  void EndBootstrapAfterSearch();
  void BeginBootstrapWorker(const std::string& mlText);
  // What a worker begins with: the ML individual's text, or "" when no replicate starts from it.
  std::string BootstrapStartText() const;
  std::string WorkBootstrap(int number);
  void TakeBootstrap(const std::string& record);
  // Whether the time limit leaves room for another bootstrap replicate (saying so when not).
  bool BootstrapTimeLeft() const;
  // The replicates from bootstrapNumber on, in this process.
  void RunBootstrapSeries();
  // Replicate `number` of a bootstrap run, from its seed alone: resampled weights, then
  // "bootstrapsearchreps" searches on them (one in a bootstrap alone), each with a fresh schedule
  // and swap memory, the first from the ML individual (keptBest) or fresh starting conditions, the
  // others fresh, each with its final optimisation. Its record is that of a search replicate, of
  // the search with the highest lnL (the earlier on a tie), whose bootstrap tree file line is then
  // bootstrapKeptLine; generations and seconds are those of all its searches.
  ReplicateResult RunBootstrapReplicate(int number);
  // The start of search bootstrapSearch of replicate `number`: its seed (BootstrapSeed for
  // the first, which also draws the weights; a ReplicateSeed of that for the others), its
  // starting conditions, and a checkpoint when they are written.
  void BeginBootstrapSearch(int number);
  // The stopping rule of the current search of a replicate: bootstrapgenthresh for one from
  // the ML tree, the ML search's otherwise.
  void UseBootstrapStopRule();
  // The state of a replicate between its searches, appended to the bootstrap checkpoint text
  // and to a shared replicate's header: nothing in its first search, else three lines (the
  // search number and the generations before it, the best earlier search's record and its
  // bootstrap tree file line). ReadBootstrapSearchLines restores it from the lines after
  // `first` of `lines` (none: the first search); throws DamagedCheckpoint for `name`.
  std::string BootstrapSearchText() const;
  void ReadBootstrapSearchLines(
      const std::string& name, const std::vector<std::string>& lines, size_t first);
  // The bootstrap part of a checkpoint of such a run: the run seed, the current replicate,
  // when it began, the ML result (score, model, tree) and the finished replicates. Of a
  // bootstrap run alone: the random value at which the current replicate began, its number
  // and the finished replicates' trees.
  std::string BootstrapCheckpointText() const;
  // Restores what BootstrapCheckpointText wrote, and the resampled weights of the current
  // replicate; false when the file does not exist (the run was still in its ML search).
  // Throws ErrorException naming the file when it is damaged or of the other kind of run.
  bool ReadBootstrapCheckpoint();

  // Replicates shared among processes, or a run that continues such a series: each replicate
  // keeps its checkpoint in a set of its own under checkpointPrefix (SharedSetPrefix), which
  // rank 0 removes once its file of finished replicates (".reps.check", ".boot.check") holds
  // it, so that any process of a restart can continue any replicate.
  std::string SharedSetPrefix(int number) const;
  void WriteSharedCheckpoint();
  // On the process given replicate `number`: restores it from its set (its weights first in
  // a bootstrap) and returns true, or false when it has none. Throws ErrorException naming
  // a damaged file.
  bool RestoreSharedReplicate(int number);
  bool HasSharedSet(int number) const;
  // On rank 0: a record that came before its turn, kept in its set.
  void KeepSharedRecord(int number, const std::string& record);
  // On rank 0, after it took replicate `number` in order: the file of finished replicates,
  // then the replicate's set removed.
  void CommitSharedTake(int number);
  // On rank 0 of a restart: the finished replicates (the search's, or the bootstrap's once a
  // combined run was in it), the single-process checkpoint made the current replicate's set,
  // and the records of later replicates that finished, by number. Throws ErrorException.
  void ReadSharedCheckpoint();
  // What every rank needs of rank 0's state: the run seed, whether the bootstrap is on, and
  // whether the run is a restart.
  std::string SharedStateText() const;
  void UseSharedStateText(const std::string& text);
  // Where the checkpoints go: ofprefix, or rank 0's on the other ranks of an MPI job.
  void SetCheckpointPrefix(const std::string& prefix) { checkpointPrefix = prefix; }
  void ShareReplicates(bool shared) { sharedReplicates = shared; }
  // Called often while the search works (see LikelihoodContext::poll): the process may serve
  // others there. It must leave this population as it found it.
  void SetPoll(std::function<void()> call) { context.likelihood.poll = std::move(call); }
  // The records ReadSharedCheckpoint found for the series it was in (`bootstrap` or the
  // search's), once; none for the other series.
  std::map<int, std::string> TakeSharedKept(bool bootstrap);
  int BootstrapNumber() const { return bootstrapNumber; }

  void OpenLogs();
  void WriteRunLogLine();
  void WriteFateLogRows();
  void WriteProbLogLine(int gen);
  void WriteSwapLogLine();
  void WriteTreeLogLine(int mutationCode);
  // The bootstrap tree file's line of replicate `replicate`: the best individual's score,
  // model and tree.
  std::string BootstrapTreeLine(int replicate);
  // Adds a finished replicate (its record and its tree file line) to the bootstrap tree
  // files; raises ErrorException when they cannot be written.
  void AddBootstrapReplicate(const ReplicateResult& result, const std::string& line);
  // "<prefix>.consensus.tre", the extended majority-rule consensus of the replicate trees
  // with their percentages, and, given the ML tree (Newick with numbered taxa), the
  // "<prefix>.support.tre" with the "supportmeasure" on its branches. Nothing without
  // replicate trees. Raises ErrorException when a file cannot be written.
  void WriteSupportFiles(const std::string* mlTree);
  void CloseLogs();

  // Groups the individuals of `array` by topologyIndex again (see TopologyRecord).
  void RebuildTopologyRecords(std::vector<std::unique_ptr<Individual>>& array);
  // True when the trees of the two individuals of the current array have the same splits
  // (their bipartitions are recomputed).
  bool SameTopology(const Individual& a, const Individual& b);

  Individual& Best() { return *indiv[static_cast<size_t>(bestIndex)]; }
  Individual& Indiv(int i) { return *indiv[static_cast<size_t>(i)]; }
  Individual& OutgoingIndiv(int i) { return *newIndiv[static_cast<size_t>(i)]; }
  int NumIndivs() const { return numIndivs; }
  MutationSchedule& Schedule() { return *schedule; }
  // The random stream, moves and likelihood of this search (SearchContext). The stream is
  // the one to seed before Setup, which takes the run seed from it; the constraints are
  // loaded into it after Setup.
  SearchContext& Context() { return context; }
  LikelihoodContext& Likelihood() { return context.likelihood; }
  const std::string& BestTreeFileName() const { return resultFiles.BestTreeFileName(); }
  // Empty, or the ".restartN" of every output file name of a restarted run.
  const std::string& RestartSuffix() const { return resultFiles.RestartSuffix(); }
  // Whole seconds since the run started.
  int ElapsedSeconds() const;

  // What the run sequence and the reports read of the run (the fields below say what each is).
  int32_t RunSeed() const { return runSeed; }
  bool UserTerminated() const { return userTerminated; }
  bool ReplicateMode() const { return replicateMode; }
  bool BootstrapAfterSearch() const { return bootstrapAfterSearch; }
  bool BootstrapPhase() const { return bootstrapPhase; }
  const ReplicateResult& MlResult() const { return mlResult; }
  int BootstrapReps() const { return bootstrapReps; }
  int GenThreshForTopoTerm() const { return genThreshForTopoTerm; }
  int PrecisionWait() const { return precisionWait; }
  int SprClimbStall() const { return sprClimbStall; }
  int RecentIntervals() const { return recentIntervals; }
  int FinishedGenerations() const { return finishedGenerations; }
  const ReplicateRecord& Replicates() const { return replicates; }
  const RunTrace& Trace() const { return trace; }
  // The generation loop's state, read-only.
  int Generation() const { return generation; }
  double BestScore() const { return bestScore; }
  int BestIndex() const { return bestIndex; }
  int LastTopoImprovement() const { return lastTopoImprovement; }
  int LastPrecReduction() const { return lastPrecReduction; }
  const std::vector<SelectionEntry>& SelectionTable() const { return selectionTable; }
  const std::vector<TopologyRecord>& Topologies() const { return topologies; }
  int NumTopologies() const { return numTopologies; }
  // The counters a checkpoint keeps, and their restoring: the random state, the generation
  // counters and the start time, moved back by the saved elapsed seconds.
  CheckpointCounters Counters() const;
  void RestoreCounters(const CheckpointCounters& counters);

 private:
  int numIndivs = 0;
  std::vector<std::unique_ptr<Individual>> indiv;
  std::vector<std::unique_ptr<Individual>> newIndiv;
  int bestIndex = 0;
  double bestScore;
  double prevBestScore;
  int generation = 0;  // completed generations; -1 once the search is over
  int lastTopoImprovement = 0;
  int lastPrecReduction = 0;
  std::time_t startTime;
  bool userTerminated = false;
  // A bootstrap replicate runs the same loop but writes no best tree, no closing notes and
  // no start or end messages.
  bool bootstrapReplicate = false;
  // Search replicates are run ("searchreps" above 1 or a "searchtime"; never in bootstrap
  // runs). The result files are then written once, from the best replicate.
  bool replicateMode = false;
  // A bootstrap run with "bootstrapsearch": the ML search comes first, then the replicates.
  bool bootstrapAfterSearch = false;
  // The replicates of such a run are running: checkpoints hold the bootstrap state.
  bool bootstrapPhase = false;
  int bootstrapNumber = 0;       // the current bootstrap replicate of such a run, from 1
  int bootstrapBeganAt = 0;      // seconds after startTime at which it began
  ReplicateResult mlResult;      // the ML search's result (tree, score) once it is over
  ReplicateRecord bootstrapResults;  // the finished bootstrap replicates
  // The current search of the current replicate (from 1), and, once it is above 1, the best
  // of the earlier ones (the record and its bootstrap tree file line) and their generations.
  int bootstrapSearch = 1;
  ReplicateResult bootstrapKept;
  std::string bootstrapKeptLine;
  int bootstrapGenerationsBefore = 0;
  // The ML search's stopping rule, which the fresh searches of replicates keep.
  int searchGenThreshForTopoTerm = 1000;
  double searchScoreThreshForTerm = 0.1;
  // Set by ReadCheckpoint; the next search continues instead of starting.
  bool restoredFromCheckpoint = false;
  // A later search replicate: the model report is not printed again.
  bool repeatedStart = false;
  int32_t runSeed = 1;          // the run's seed, from which every replicate seed derives
  // Where the checkpoints go: ofprefix, or rank 0's on the other ranks of an MPI job.
  std::string checkpointPrefix;   // see SetCheckpointPrefix
  bool sharedReplicates = false;  // see SharedSetPrefix
  std::map<int, std::string> sharedKept;  // ReadSharedCheckpoint's records, until taken
  bool sharedKeptInBootstrap = false;
  bool bootstrapResumed = false;  // a bootstrap alone continued from its sets, at bootstrapNumber
  int replicateNumber = 1;      // the current search replicate, from 1
  int replicateBeganAt = 0;     // seconds after startTime at which it began
  int finishedGenerations = 0;  // of the last search, once it is over
  ReplicateRecord replicates;
  // The course of every search of the run (each bootstrap replicate counts as one), for the
  // run report.
  RunTrace trace;

  // Copies of the settings consulted during the run.
  bool refineStart = false;
  bool outputEachBetterTopology = false;
  bool outputMostlyUselessFiles = false;
  bool outputPhylipTree = false;
  bool enforceTermConditions = false;
  int genThreshForTopoTerm = 1000;
  // Generations without a better topology before the precision steps down, and before the
  // SPR climb (and between kicks); from the settings and stallgenpertaxon.
  int precisionWait = 500;
  int sprClimbStall = 500;
  // Intervals over which the termination rule sums the recent improvement when the waits
  // are scaled to the taxa; 0: the schedule's whole history.
  int recentIntervals = 0;
  double scoreThreshForTerm = 0.1;
  double significantTopoChange = 0.01;
  int bootstrapReps = 0;
  bool inferInternalStateProbs = false;
  bool finalModelOpt = true;
  double finalOptPrec = 1e-4;

  std::vector<TopologyRecord> topologies;
  int numTopologies = 0;
  std::vector<SelectionEntry> selectionTable;
  std::string treeText;  // Newick text of the best tree, numbered taxa
  // Empty unless the last write of the replicate log and trees failed; reported like it.
  std::string replicateWriteError;

  // The parent of every slot of newIndiv, drawn by selection after the holdover copies.
  void SelectParents();
  // Fills newIndiv from the parents, handing Tree objects on wherever possible.
  void Reproduce();
  // Hands back the arrays a hopeless child uses alone.
  void DropArraysOfUnusedTree(Tree& tree);
  Tree* TakeSpareTree();
  std::unique_ptr<Tree>& StoreSlotOf(const Tree* tree);
  // Sorts selectionTable[lo..hi] ascending by value, ties in the order this quicksort leaves
  // them (which decides the best among equal scores).
  void SortSelection(int lo, int hi);
  void MakeTreeText(const Individual& individual);
  // The final optimisation of the best individual: branch-length passes of halving precision
  // alone, or rounds of all branch lengths and every free model value until a round gains
  // less than "finaloptprec".
  void FinalBranchPasses(Individual& best);
  void OptimizeToConvergence(Individual& best);
  // Rounds of all branch lengths (and the model) from round number `round` until one gains
  // less than finaloptprec or the round limit, or cannot reach `toBeat` any more; returns the
  // number of the next round, above the limit when it was reached.
  int ConvergeRounds(Individual& best, bool optimizeModel, int round,
      double toBeat = -std::numeric_limits<double>::infinity());
  // The progress line: generation, best lnL, precision, last topology improvement, elapsed
  // seconds and SecondsLeftAtLeast when it is known.
  void PrintProgressLine();
  // A lower bound of the seconds the search still runs, from the mean time of a generation
  // so far and the fewest generations that stopgen, stoptime and the termination rule leave;
  // -1 before a generation or a second has passed.
  int SecondsLeftAtLeast() const;
  // The schedule's current shares of the mutation types, into the trace.
  void TraceShares();
  // Stops the generation loop after the interrupt prompt was answered with 'y'.
  bool AskToStop();
  // Interval work after generations that end an interval; true when the search terminates.
  bool EndOfInterval();
  // The termination rule, with its messages when it fires.
  bool TerminationReached(int history) const;
  // ReadBootstrapCheckpoint for a bootstrap run alone; `resample` draws the current
  // replicate's weights, which a series continued from its sets leaves to each replicate.
  void ReadBootstrapOnlyCheckpoint(const std::string& name, bool resample = true);
  // keptBest's model and tree as a checkpoint line holds them (after a blank first line).
  std::string KeptBestText() const;
  // keptBest from line 2 of `fileName`, which KeptBestText wrote, or of `text` when given
  // (then `fileName` only names it in messages); holds no arrays, score not set. Throws
  // ErrorException.
  void ReadKeptBest(const std::string& fileName, const std::string* text = nullptr);
  // keptBest as a restart would read it back: through KeptBestText.
  void ReloadKeptBest();
  // The ML individual kept in keptBest becomes every individual, scored on the current
  // weights: the start of a bootstrap replicate from the ML tree and model.
  void StartFromKeptBest();
  // A fresh start of search replicate `number`, with a checkpoint when they are written.
  void StartReplicate(int number);
  // Records the search just finished as a replicate (and keeps it when it is the best).
  void FinishReplicate();
  // Whether another replicate starts, by "searchreps", "searchtime" and "stoptime".
  bool MoreReplicates();
  // Copies `source` (model, tree, score) into keptBest, holding no arrays.
  void KeepBest(const Individual& source);
  // Makes keptBest the population's best individual, for the result files.
  void InstallKeptBest();
  // The bootstrap's settings for its replicates' searches.
  void UseBootstrapSettings();
  // Replicates of a combined run that start from the ML tree and model ("bootstrapstart").
  bool StartsFromMl() const;
  // Rewrites the replicate log and tree file; a failure is printed and the run goes on.
  void WriteReplicateFiles();
  // Whether the periodic save may replace the best-tree file: always in a single search;
  // with replicates only while this one is better than the best finished one.
  bool SavesBestTreeNow();
  // How many multiples of "sprclimbstall" the topology's stall has reached when it crossed one
  // in the interval just ended, else 0. At the first the best individual climbs by SPR
  // moves; at each later one, with "sprkickmoves", a kicked copy of it climbs.
  int SprRoundDue() const;
  void RunSprRound(bool kick);
  // The moves' settings, the local optimisation's rejection threshold and the rescaling
  // threshold as a search or replicate starts with them.
  void ResetMoveSettings();
  // Everything but the draws that a search starts from: the schedule, the counters, the best
  // score, the swap memory and the move settings.
  void ResetSearchState();
  // The model and the branch lengths of `best` to their optimum at the current precision.
  void OptimizeModelAndBranches(Individual& best);
  // Fixed at the first call per array: pointers to the non-root bipartitions of a tree.
  void SortedSplits(Tree& tree, std::vector<const Bipartition*>& splits);

  const RunSettings* settings = nullptr;
  HKYData* data = nullptr;
  SearchContext context;  // before the trees, whose holders index into its pool
  std::unique_ptr<MutationSchedule> schedule;
  std::unique_ptr<SprRound> sprRound;  // null without SPR rounds
  std::vector<std::unique_ptr<Tree>> treeStore;
  std::vector<Tree*> spareTrees;  // the back is the top
  std::vector<const Bipartition*> splitsA, splitsB;
  // The best finished replicate, outside both arrays; its tree holds no arrays.
  std::unique_ptr<Individual> keptBest;
  std::unique_ptr<Tree> keptBestTree;

  RunLogs logs;
  ResultFiles resultFiles;
};
