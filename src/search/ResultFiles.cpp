/*
 * Builds the text of the result files and writes each file whole through ReplaceFile. SetNames has
 * to run first, since later calls use the data pointer and name parts it stores. Bootstrap trees
 * collect in memory: BeginBootstrapFiles starts the text, added or restored trees extend it, and
 * WriteSupportFiles counts splits over the trees stored so far. A best tree that cannot be written
 * is remembered in writeError, while a failed bootstrap or support file throws.
 */
#include "search/ResultFiles.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/Files.h"
#include "data/DataMatrix.h"
#include "model/ModelOutput.h"
#include "tree/Supports.h"

namespace {

// Significant digits of the scores in the bootstrap tree file, as in the other logs.
constexpr int kBootTreeDigits = 10;

std::string BestTreeFileText(const std::string& fileName, double lnL, const Model& model,
    const std::string& treeText, bool userTerminated, const DataMatrix& data) {
  std::ostringstream out;
  // Eight significant digits, so an lnL of -12345.6789 appears as -12345.679; the switch to fixed
  // further down makes it eight decimals.
  out.precision(8);
  out << "#nexus\n\n";
  out << "begin trees;\ntranslate\n";
  const int n = data.NTax();
  // The tree text numbers taxa from 1, while TaxonLabel counts from 0.
  for (int i = 1; i <= n; ++i) {
    std::string label = data.TaxonLabel(i - 1);
    for (char& c : label)
      if (c == ' ') c = '_';
    out << "  " << i << "  " << DataMatrix::TreeLabel(label) << (i < n ? ",\n" : ";\n");
  }
  if (userTerminated)
    out << "[NOTE: ORMEL Run was terminated before termination condition was reached!\nLikelihood "
           "scores, topologies and model estimates obtained may not be fully optimal!]"
        << "\n";
  out << "tree best = [&U][" << lnL << "][";
  OutputModel(model, out);
  out << "]";
  // From the tree on, numbers are fixed with eight decimals: the PAUP* block gets the model
  // values in the same digits as the branch lengths.
  out << std::fixed << std::setprecision(8);
  out << treeText << ";\n";
  out << "end;\n";
  OutputPaupBlock(model, fileName, out);
  if (userTerminated)
    out << "[! ****NOTE: ORMEL Run was terminated before termination condition was "
           "reached!\nLikelihood scores, topologies and model estimates obtained may not be "
           "fully optimal!****]"
        << "\n";
  return out.str();
}

}  // namespace

// Sets problem only on failure and leaves it alone on success, so callers can chain writes and
// report the one that failed.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& problem) {
  WriteFailure failure;
  if (WriteDurably(path, text, failure)) return true;
  const char* step = failure.step == WriteFailure::kCreate  ? "create"
                     : failure.step == WriteFailure::kWrite ? "write"
                                                            : "replace";
  problem = "Could not " + std::string(step) + " result file " + path + ": " +
            std::strerror(failure.error);
  return false;
}

// Copies lengths whole before digits are considered, so those in ":0.5" are not taken for a taxon.
// With plain labels Ant and Bee, "(1:0.5,2:0.1)" becomes "(Ant:0.5,Bee:0.1);". Taxon numbers are
// expected in 1..NTax.
std::string PhylipTreeText(const std::string& tree, const DataMatrix& data) {
  std::string out;
  out.reserve(tree.size() * 2);
  for (size_t at = 0; at < tree.size();) {
    const char c = tree[at];
    if (c == ':') {
      // A branch length, digits and all, up to the next separator.
      while (at < tree.size() && tree[at] != ',' && tree[at] != ')') out += tree[at++];
    } else if (c >= '0' && c <= '9') {
      int taxon = 0;
      while (at < tree.size() && tree[at] >= '0' && tree[at] <= '9')
        taxon = taxon * 10 + (tree[at++] - '0');
      out += DataMatrix::TreeLabel(data.TaxonLabel(taxon - 1));
    } else {
      out += c;
      ++at;
    }
  }
  out += ';';
  return out;
}

// Keeps a pointer to d, which must therefore outlive its use here. Name() reads prefix and
// restartSuffix, so both are set before it is called.
void ResultFiles::SetNames(const std::string& ofprefix, bool restart, const DataMatrix& d) {
  data = &d;
  prefix = ofprefix;
  restartSuffix = ::RestartSuffix(ofprefix, restart);
  bestTreeFileName = Name(".best.tre");
}

std::string ResultFiles::Name(const char* fixedSuffix) const {
  return OutputFileName(prefix, restartSuffix, fixedSuffix);
}

// The .phy file is tried only after the main one is written. writeError reflects the latest call
// alone: a success clears an earlier failure.
bool ResultFiles::WriteBestTree(const std::string& fileName, double lnL, const Model& model,
    const std::string& treeText, bool userTerminated, bool phylip) {
  std::string problem;
  bool written = ReplaceFile(
      fileName, BestTreeFileText(fileName, lnL, model, treeText, userTerminated, *data), problem);
  if (written && phylip)
    written = ReplaceFile(fileName + ".phy", PhylipTreeText(treeText, *data), problem);
  writeError = written ? std::string() : problem;
  return written;
}

void ResultFiles::BeginBootstrapFiles() {
  bootTreeFileName = Name(".boot.tre");
  bootTreesFileName = Name(".boot.trees");
  std::ostringstream table;
  data->WriteTranslateTable(table);
  // Kept without the closing "end;" so that lines can be appended; WriteBootstrapFiles adds the
  // ending only to what goes to disk.
  bootTreeText = table.str();
  WriteBootstrapFiles();
}

void ResultFiles::AddBootstrapTree(
    int replicate, double lnL, const Model& model, const std::string& treeText) {
  AddBootstrapLine(treeText, BootstrapTreeLine(replicate, lnL, model, treeText));
}

std::string ResultFiles::BootstrapTreeLine(
    int replicate, double lnL, const Model& model, const std::string& treeText) {
  std::ostringstream line;
  line.precision(kBootTreeDigits);
  line << "  tree bootrep" << replicate << "= [&U] [" << lnL << " ";
  OutputModel(model, line);
  line << "] " << treeText << ";"
       << "\n";
  return line.str();
}

// The tree and its NEXUS line take the same position in their two lists, and the files are written
// at once.
void ResultFiles::AddBootstrapLine(const std::string& treeText, const std::string& line) {
  bootTreeText += line;
  bootNexusLines.push_back(line);
  bootTrees.push_back(treeText);
  WriteBootstrapFiles();
}

void ResultFiles::WriteBootstrapFiles() {
  // The whole file each time, replaced in one step: after every replicate the file on disk is a
  // complete trees block, and a write that fails ends the run instead of losing trees.
  std::string problem;
  std::string plain;
  for (const std::string& tree : bootTrees) plain += PhylipTreeText(tree, *data) + "\n";
  // The message is passed through "%s" so that a percent sign in a path is not read as a format.
  if (!ReplaceFile(bootTreeFileName, bootTreeText + "end;\n", problem) ||
      !ReplaceFile(bootTreesFileName, plain, problem))
    throw ErrorException("%s", problem.c_str());
}

// Leaves bootTreeText as it is; BeginBootstrapFiles is what starts that anew.
void ResultFiles::ForgetBootstrapTrees() {
  bootTrees.clear();
  bootNexusLines.clear();
}

// Extends the same three stores as AddBootstrapLine but does not write the files.
void ResultFiles::RestoreBootstrapTree(const std::string& tree, const std::string& nexusLine) {
  bootTrees.push_back(tree);
  bootNexusLines.push_back(nexusLine);
  bootTreeText += nexusLine;
}

// Writes nothing without bootstrap trees, and only the consensus when mlTree is null. Stored trees
// lack the closing ";", so it is added for the reader. A measureName other than "tbe" gives
// bootstrap proportions.
void ResultFiles::WriteSupportFiles(const std::string* mlTree, const std::string& measureName) {
  if (bootTrees.empty()) return;
  std::vector<std::string> labels;
  for (int t = 0; t < data->NTax(); ++t) labels.push_back(data->TaxonLabel(t));
  TaxonNames taxa(labels);
  SplitCounts counts;
  for (size_t k = 0; k < bootTrees.size(); ++k) {
    size_t at = 0;
    counts.Add(ReadLabelledTree(
        bootTrees[k] + ";", at, taxa, false, true, "Bootstrap tree " + std::to_string(k + 1)));
  }
  std::string problem;
  const auto write = [&](const char* suffix, const std::string& text) {
    if (!ReplaceFile(Name(suffix), text + "\n", problem))
      throw ErrorException("%s", problem.c_str());
  };
  write(".consensus.tre", WriteLabelledTree(counts.Consensus(), taxa));
  if (mlTree == nullptr) return;
  size_t at = 0;
  const LabelledTree best = ReadLabelledTree(*mlTree + ";", at, taxa, false, true, "The best tree");
  const SupportMeasure measure =
      measureName == "tbe" ? SupportMeasure::kTransfer : SupportMeasure::kBootstrapProportion;
  write(".support.tre", WriteLabelledTree(WithSupports(best, counts, measure), taxa));
}
