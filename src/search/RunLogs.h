#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/LogFile.h"

class DataMatrix;
class Individual;
class Model;
class MutationSchedule;
class ResultFiles;
class SwapList;

// The progress logs of a run: the run log ("<name>.log00.log": generation, best score, seconds,
// precision), with "outputeachbettertopology" the tree log (a Nexus trees block of every
// improved best tree), and with the mostly useless files the fate log (every individual of
// every generation), the problog (the mutation types' probabilities) and, unless
// "uniqueswapbias" is 1, the swap log. A log that cannot be written ends the run with its name.
class RunLogs {
 public:
  struct Choice {
    bool mostlyUselessFiles = false;
    bool eachBetterTopology = false;
    bool swapLog = false;
  };

  // Creates the chosen logs with their headers (names from `names`). The run log starts with
  // the random source's `initialSeed`, the problog with the schedule's probabilities as
  // generation 0. Raises ErrorException naming a log that cannot be created.
  void Open(const ResultFiles& names, const DataMatrix& data, const MutationSchedule& schedule,
      int32_t initialSeed, const Choice& choice);
  // Raises ErrorException naming the first log whose text did not reach its file; after Open,
  // so that a place that cannot hold the logs stops the run before any search work.
  void Flush();

  // A run-log line; generation -1 is written as "Final".
  void WriteRunLogLine(int generation, double bestScore, int elapsedSeconds, double precision);
  // The seed and the column header of a later search or bootstrap replicate (`kind` names it).
  void BeginRunLogSection(int32_t seed, const char* kind, int number);
  void WriteFinalScore(double score);
  // One row per individual of `individuals` (the first `count`).
  void WriteFateLogRows(int generation, const std::vector<std::unique_ptr<Individual>>& individuals,
      int count, int elapsedSeconds, double precision);
  void WriteProbLogLine(int generation, const MutationSchedule& schedule);
  void WriteSwapLogLine(int generation, const SwapList& swaps);
  bool HasTreeLog() const { return treeLog.is_open(); }
  // A tree-log line of the best tree (`treeText`: Newick with numbered taxa, no ";") that
  // mutation `mutationCode` made; generation -1 is the final tree. Nothing without a tree log.
  void WriteTreeLogLine(int generation, int mutationCode, double score, const Model& model,
      const std::string& treeText);
  // Closes every log, with a note in the run and tree logs when the user stopped the run; the
  // tree log ends with a line of the final tree at `generation` (mutation code -1; none for an
  // empty `finalTreeText`) and "end;".
  void Close(bool userTerminated, int generation, double finalScore, const Model& finalModel,
      const std::string& finalTreeText);

 private:
  LogFile fateLog, probLog, swapLog, runLog, treeLog;
};
