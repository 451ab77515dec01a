#pragma once
#include <string>
#include <vector>

class DataMatrix;
class Model;

// The PHYLIP form of a tree text with numbered taxa (as MakeNewick writes it, without the
// semicolon): every taxon number becomes the taxon's name as DataMatrix::TreeLabel writes it
// (quoted when it is a number or holds punctuation), branch lengths are copied as they are,
// and a ";" ends it, without a line end.
std::string PhylipTreeText(const std::string& numberedTree, const DataMatrix& data);

// Replaces the file at `path` by `text` with a durable write (the old file stays intact until
// the new one is completely on disk). Returns false with the result file's message in
// `problem` when a step fails; the temporary file is removed then.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& problem);

// The result files of a run and their names: the best-tree file with its PHYLIP twin, and
// for bootstrap replicates the tree files, the consensus and the support tree. Every name is
// "<ofprefix><restart suffix><fixed suffix>"; each file is replaced whole by a durable write.
class ResultFiles {
 public:
  // The names of a run with `ofprefix`; a restart takes the first free restart number.
  // `data` must outlive this object.
  void SetNames(const std::string& ofprefix, bool restart, const DataMatrix& data);
  std::string Name(const char* fixedSuffix) const;
  const std::string& RestartSuffix() const { return restartSuffix; }
  const std::string& BestTreeFileName() const { return bestTreeFileName; }

  // The best-tree file `fileName` of a tree with score `lnL`, `model` and `treeText` (Newick
  // with numbered taxa, no ";"), noting a run the user stopped; with `phylip` also
  // "<fileName>.phy". Returns false, with the problem in WriteError(), when either could not
  // be written; a success clears WriteError().
  bool WriteBestTree(const std::string& fileName, double lnL, const Model& model,
      const std::string& treeText, bool userTerminated, bool phylip);
  // Empty unless a result file could not be written; the run reports it as an error once its
  // closing work is done.
  std::string& WriteError() { return writeError; }

  // The bootstrap tree file (a Nexus trees block with the translate table) and the plain file
  // of replicate trees, written at once so that a place that cannot hold them stops the run
  // before any replicate.
  void BeginBootstrapFiles();
  // Adds replicate `replicate`'s tree and rewrites both files; raises ErrorException when they
  // cannot be written.
  void AddBootstrapTree(int replicate, double lnL, const Model& model, const std::string& treeText);
  // The same in two steps, for a replicate that ran in another process: its line of the Nexus
  // file, then the tree (as AddBootstrapTree takes it) with that line.
  static std::string BootstrapTreeLine(
      int replicate, double lnL, const Model& model, const std::string& treeText);
  void AddBootstrapLine(const std::string& treeText, const std::string& line);
  // "<prefix>.consensus.tre", the extended majority-rule consensus of the replicate trees
  // with their percentages, and, given the ML tree (Newick with numbered taxa), the
  // "<prefix>.support.tre" with `measure` ("tbe" or the proportion) on its branches. Nothing
  // without replicate trees. Raises ErrorException when a file cannot be written.
  void WriteSupportFiles(const std::string* mlTree, const std::string& measure);

  // The finished replicates' trees (Newick with numbered taxa and lengths, no ";") and their
  // lines of the Nexus file, for the checkpoint.
  const std::vector<std::string>& BootstrapTrees() const { return bootTrees; }
  const std::vector<std::string>& BootstrapNexusLines() const { return bootNexusLines; }
  // A restart: forgets the replicates' trees, then takes them back one by one.
  void ForgetBootstrapTrees();
  void RestoreBootstrapTree(const std::string& tree, const std::string& nexusLine);

 private:
  void WriteBootstrapFiles();

  const DataMatrix* data = nullptr;
  std::string prefix;
  std::string restartSuffix;
  std::string bestTreeFileName;
  std::string writeError;
  // The bootstrap tree file so far: translate table and one line per finished replicate.
  std::string bootTreeFileName, bootTreeText;
  std::vector<std::string> bootTrees;
  std::string bootTreesFileName;
  std::vector<std::string> bootNexusLines;
};
