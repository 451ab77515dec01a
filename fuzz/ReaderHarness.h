#pragma once
#include <string>
#include <string_view>

// Feeds one input to one reader of a user's file, the way a run reaches it, and then checks
// what the reader built. The fuzz targets and the regression test share it, so a finding
// replays through exactly the code that found it.
//
// A reader that rejects the input with ErrorException has behaved: the message is kept in
// `error`. `broken` describes the first invariant the accepted result violates (empty when
// none); a fuzz target aborts on it. Crashes, leaks, undefined behaviour and hangs are left to
// the sanitizers and to libFuzzer.
class ReaderHarness {
 public:
  struct Outcome {
    std::string error;
    std::string broken;
  };

  // The settings file: VorbConfig::General::Read, then the model and tree settings taken
  // from the record, as the run's set-up takes them.
  static Outcome Settings(std::string_view bytes);

  // The data file in any of its layouts: ReadData (read, summarise, compress, save the
  // compressed copy), the tip strings and base frequencies; the compressed copy must read
  // back as the same matrix.
  static Outcome DataFile(std::string_view bytes);

  // Newick text after a first line "<taxa> [#] [*]": the number of taxa (held to 3..200),
  // '#' for taxa given as numbers rather than names (taxon t is named "T" and t in three
  // digits, "T007"), '*' when polytomies are allowed. The tree read must be well linked and
  // numbered, and its own Newick text must read back as the same tree.
  static Outcome Newick(std::string_view bytes);

  // A starting-conditions file after a first line of three words: the number of taxa (held
  // to 3..60); letters for the model settings the file is read under (ratematrix F fixed,
  // T 2rate, O 1rate; statefrequencies Q equal, E empirical, X fixed; invariantsites N none,
  // I fixed; ratehetmodel G gammafixed, L flex, H none; R a checkpoint line of a restart;
  // "-" for none); the line index (held to 0..1000). Taxa are named as for Newick. The model
  // read must give transition probabilities, and the tree must be sound as above.
  static Outcome StartingConditions(std::string_view bytes);

  // A constraint file after a first line with the number of taxa (held to 3..60). The list
  // must obey the rules of a constraint list, and a random tree built under it must hold
  // every constraint.
  static Outcome Constraints(std::string_view bytes);

  // The three checkpoint files of a restart, one after the other: the schedule image, then
  // after a line "--pop--" the population file, then after a line "--swaps--" the swap list
  // (a file whose part is missing is absent). They are read for the run of CheckpointSettings()
  // on CheckpointData(), and the restored population must be sound and go on for three
  // generations.
  static Outcome Checkpoint(std::string_view bytes);
  static const char* CheckpointSettings();  // ofprefix "ck", in the working directory
  static const char* CheckpointData();

  // A file of trees as the summary mode reads it (Newick trees one after another, or a Nexus
  // TREES block), the first tree naming the taxa (held to 3..200). Every support on the first
  // tree must lie in its range, the transfer support never below the proportion, and the
  // consensus must hold every taxon once and read back with the same splits.
  static Outcome TreeSet(std::string_view bytes);

  // Taxon names of the Newick input.
  static std::string TaxonName(int taxon);

  // What a fuzz target does with an outcome: a broken invariant is printed and aborts, so
  // libFuzzer keeps the input as a crash.
  static int Judge(const Outcome& outcome, const char* reader);
};
