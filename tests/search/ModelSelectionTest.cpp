#include "search/ModelSelection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "search/RunSettings.h"
#include "search/RunSummary.h"
#include "support/SearchSupport.h"
#include "tree/Bipartition.h"
#include "tree/Constraint.h"
#include "tree/Tree.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

CandidateModel Candidate(int nst, const char* freqs, bool inv, const char* ratehet, int cats) {
  CandidateModel c;
  c.nst = nst;
  c.statefrequencies = freqs;
  c.invariantSites = inv;
  c.ratehetmodel = ratehet;
  c.numRateCats = cats;
  return c;
}

struct CountCase {
  CandidateModel model;
  const char* name;
  int freeParameters;  // for 8 taxa: 13 branch lengths, then the model's own values
};

TEST(ModelSelection, NamesAndFreeParametersCountedAsIqTreeDoes) {
  const CountCase cases[] = {
      {Candidate(1, "equal", false, "none", 1), "JC", 13},
      {Candidate(1, "empirical", false, "none", 1), "F81+F", 13 + 3},
      {Candidate(1, "estimate", true, "none", 1), "F81+FO+I", 13 + 3 + 1},
      {Candidate(2, "equal", true, "none", 1), "K80+I", 13 + 1 + 1},
      {Candidate(2, "empirical", false, "gamma", 4), "HKY+F+G4", 13 + 1 + 3 + 1},
      {Candidate(6, "equal", true, "gamma", 8), "SYM+I+G8", 13 + 5 + 1 + 1},
      {Candidate(6, "estimate", true, "gamma", 4), "GTR+FO+I+G4", 13 + 5 + 3 + 1 + 1},
      // k rates and k weights, less the weights' sum and the mean rate
      {Candidate(6, "empirical", false, "flex", 3), "GTR+F+R3", 13 + 5 + 3 + 4},
      {Candidate(2, "equal", false, "flex", 2), "K80+R2", 13 + 1 + 2},
  };
  for (const CountCase& c : cases) {
    EXPECT_EQ(c.model.Name(), c.name);
    EXPECT_EQ(FreeParameters(c.model.ModelValues(), 8), c.freeParameters) << c.name;
  }
}

ModelFit Row(const char* name, double lnL, int k) {
  ModelFit f;
  f.model = Candidate(1, "equal", false, "none", 1);
  f.fitted = true;
  f.lnL = lnL;
  f.freeParameters = k;
  f.values = name;
  return f;
}

// Two models on 100 sites: A with lnL -1000 and 10 parameters, B with -995 and 13.
// AIC  A 2020, B 2016;  AICc A 2020 + 220/89 = 2022.47191, B 2016 + 364/86 = 2020.23256;
// BIC  A 2000 + 10 ln 100 = 2046.05170, B 1990 + 13 ln 100 = 2049.86721.
// AIC and AICc prefer B, BIC prefers A; the AIC weight of A is e^-2 / (1 + e^-2).
TEST(ModelSelection, CriteriaAndWeightsWorkedByHand) {
  std::vector<ModelFit> fits = {Row("A", -1000, 10), Row("B", -995, 13)};
  ComputeCriteria(fits, 100);
  EXPECT_NEAR(fits[0].aic, 2020, 1e-9);
  EXPECT_NEAR(fits[1].aic, 2016, 1e-9);
  EXPECT_NEAR(fits[0].aicc, 2022.4719101, 1e-6);
  EXPECT_NEAR(fits[1].aicc, 2020.2325581, 1e-6);
  EXPECT_NEAR(fits[0].bic, 2046.0517019, 1e-6);
  EXPECT_NEAR(fits[1].bic, 2049.8672124, 1e-6);
  EXPECT_NEAR(fits[0].aicWeight, std::exp(-2.0) / (1 + std::exp(-2.0)), 1e-12);
  EXPECT_NEAR(fits[0].aicWeight + fits[1].aicWeight, 1.0, 1e-12);
  EXPECT_NEAR(fits[1].bicWeight, 1 / (1 + std::exp(1.9077553)), 1e-6);
  EXPECT_EQ(BestFit(fits, Criterion::kAic), 1);
  EXPECT_EQ(BestFit(fits, Criterion::kAicc), 1);
  EXPECT_EQ(BestFit(fits, Criterion::kBic), 0);
}

// AICc has no value once the parameters reach the sites: such a model is never its choice.
TEST(ModelSelection, AiccWithoutDegreesOfFreedomIsNeverChosen) {
  std::vector<ModelFit> fits = {Row("small", -50, 5), Row("saturated", -10, 19)};
  ComputeCriteria(fits, 20);
  EXPECT_TRUE(std::isinf(fits[1].aicc));
  EXPECT_EQ(fits[1].aiccWeight, 0.0);
  EXPECT_EQ(BestFit(fits, Criterion::kAicc), 0);
  EXPECT_EQ(BestFit(fits, Criterion::kAic), 1);
}

// A failed fit keeps its place in the table with its reason, gets no weight and is never
// chosen, even where its (meaningless) lnL would win.
TEST(ModelSelection, FailedFitIsReportedAndNeverChosen) {
  std::vector<ModelFit> fits = {Row("A", -1000, 10), Row("B", -995, 13), Row("C", -10, 10)};
  fits[2].model = Candidate(6, "estimate", true, "gamma", 4);
  fits[2].fitted = false;
  fits[2].failure = "the log-likelihood is nan, not a finite number";
  ComputeCriteria(fits, 100);
  for (const Criterion c : {Criterion::kAic, Criterion::kAicc, Criterion::kBic})
    EXPECT_NE(BestFit(fits, c), 2);
  EXPECT_EQ(fits[2].aicWeight + fits[2].aiccWeight + fits[2].bicWeight, 0.0);
  const std::string screen = ModelTableText(fits, Criterion::kBic, true);
  EXPECT_TRUE(Contains(screen,
      "GTR+FO+I+G4                   -    10   fit failed: the log-likelihood is nan, not a "
      "finite number\n"))
      << screen;
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '<'), 1);
  const std::string file = ModelTableText(fits, Criterion::kBic, false);
  EXPECT_TRUE(Contains(file, "GTR+FO+I+G4\t6rate\testimate\testimate\tgamma\t4\tNA\t10\tNA\t"))
      << file;
  EXPECT_TRUE(Contains(file, "\tfailed\tthe log-likelihood is nan, not a finite number\n"))
      << file;

  // An abandoned fit's lnL is only a lower bound: shown and marked, never weighted or chosen.
  fits.push_back(Row("D", -900, 10));
  fits[3].abandonedAfter = 2;
  ComputeCriteria(fits, 100);
  EXPECT_EQ(BestFit(fits, Criterion::kBic), 0);
  EXPECT_EQ(fits[3].bicWeight, 0.0);
  EXPECT_NEAR(fits[0].bicWeight + fits[1].bicWeight, 1.0, 1e-12);
  EXPECT_TRUE(Contains(ModelTableText(fits, Criterion::kBic, true),
      "  abandoned after round 2 (lnL at least)\n"));
  EXPECT_TRUE(Contains(ModelTableText(fits, Criterion::kBic, false), "\tabandoned\tD\n"));

  std::vector<ModelFit> none = {fits[2]};
  ComputeCriteria(none, 100);
  EXPECT_EQ(BestFit(none, Criterion::kBic), -1);
}

TEST(ModelSelection, CandidatesFollowTheListsInFittingOrder) {
  RunSettings s;
  s.modelselection = "bic";
  // 3 matrices x 3 frequencies x (none, +I, +G4, +I+G4, +R2 .. +R10)
  EXPECT_EQ(CandidateModels(s).size(), 9u * 13u);

  s.modelselectionmatrices = "6rate,2rate 2rate";
  s.modelselectionfreqs = "estimate empirical";
  s.modelselectionratehet = "flex inv";
  s.modelselectionflexcats = 3;
  std::vector<std::string> names;
  for (const CandidateModel& c : CandidateModels(s)) names.push_back(c.Name());
  const std::vector<std::string> expected = {"HKY+F+I", "HKY+FO+I", "GTR+F+I", "GTR+FO+I",
      "HKY+F+R2", "HKY+FO+R2", "GTR+F+R2", "GTR+FO+R2", "HKY+F+R3", "HKY+FO+R3", "GTR+F+R3",
      "GTR+FO+R3"};
  EXPECT_EQ(names, expected);

  const struct {
    const char* matrices;
    const char* freqs;
    const char* ratehet;
    const char* message;
  } bad[] = {
      {"3rate", "equal", "none",
          "Unknown rate matrix in modelselectionmatrices: 3rate (give 1rate, 2rate and/or 6rate)"},
      {"1rate", "fixed", "none",
          "Unknown frequencies in modelselectionfreqs: fixed (give equal, empirical and/or "
          "estimate)"},
      {"1rate", "equal", "gamma+inv",
          "Unknown rate heterogeneity in modelselectionratehet: gamma+inv (give none, inv, "
          "gamma, inv+gamma and/or flex)"},
      {"1rate", " , ", "none",
          "Model selection has no candidates: modelselectionmatrices, modelselectionfreqs and "
          "modelselectionratehet must each name at least one"},
  };
  for (const auto& c : bad) {
    s.modelselectionmatrices = c.matrices;
    s.modelselectionfreqs = c.freqs;
    s.modelselectionratehet = c.ratehet;
    std::string message;
    try {
      CandidateModels(s);
    } catch (const ErrorException& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, c.message);
  }
}

// The rows of "<ofprefix>.models" by model name: lnL (or "failed") and the chosen column.
std::map<std::string, std::vector<std::string>> ModelRows(const std::string& table) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) fields.push_back(cell);
    EXPECT_EQ(fields.size(), 17u) << line;  // the values hold no tab
    rows[fields[0]] = fields;
  }
  return rows;
}

// The eight primates on IQ-TREE's tree, the candidates ModelFinder has for
// -mset JC,F81,K80,HKY,SYM,GTR -mrate E,I,G,I+G,R.
class FixedTreeSelection : public SearchDir {
 public:
  explicit FixedTreeSelection(const Entries& extra = {}) {
    Write("primates8.tree", ReadFile(TEST_DATA_DIR "/modelsel/primates8.tree"));
    Entries general = With(kSearchGeneral, "streefname", "primates8.tree");
    general.emplace_back("modelselection", "bic");
    general.emplace_back("modelselectiononly", "1");
    general.emplace_back("modelselectionfreqs", "equal empirical");
    general.emplace_back("modelselectionabandon", "0");  // every lnL at its optimum
    for (const auto& entry : extra) general = With(general, entry.first, entry.second);
    Write("ormel.conf", Render(general, kSearchMaster));
  }
};

// Every substitution model has +R2 and +R3 rows, and +Rk (k > 3) exactly when +R(k-1) was
// fitted to convergence and had the lower BIC of the two before it.
void ExpectFlexSeries(const std::map<std::string, std::vector<std::string>>& rows) {
  for (const char* sub : {"JC", "F81+F", "K80", "HKY+F", "SYM", "GTR+F"}) {
    const auto bic = [&](int k) {
      const auto row = rows.find(std::string(sub) + "+R" + std::to_string(k));
      return row == rows.end() ? -1.0 : std::stod(row->second[12]);
    };
    const auto converged = [&](int k) {
      const auto row = rows.find(std::string(sub) + "+R" + std::to_string(k));
      return row != rows.end() && row->second[15] != "abandoned";
    };
    EXPECT_GT(bic(2), 0) << sub;
    EXPECT_GT(bic(3), 0) << sub;
    for (int k = 4; k <= 10; ++k)
      EXPECT_EQ(bic(k) > 0, converged(k - 1) && bic(k - 1) < bic(k - 2)) << sub << "+R" << k;
  }
}

// Abandoning hopeless fits leaves the choice as it is, and every row it fits to convergence
// has the lnL of the full fit. A flex fit whose neighbours were abandoned starts elsewhere, and
// these data leave its ridge so flat that two starts end up to 0.012 apart (HKY+F+R3: -1964.5647
// and -1964.5765; IQ-TREE's own fit -1964.6608).
TEST(ModelSelection, AbandonedFitsChangeNothingButTheirOwnRows) {
  const FixedTreeSelection full, quick(Entries{{"modelselectionabandon", "10"}});
  std::string output;
  ASSERT_EQ(full.Run(output), 0) << output;
  ASSERT_EQ(quick.Run(output), 0) << output;
  const auto all = ModelRows(full.Read("out.models")), some = ModelRows(quick.Read("out.models"));
  int abandoned = 0;
  for (const auto& [model, row] : some) {
    ASSERT_TRUE(all.count(model)) << model;
    if (row[15] == "abandoned") {
      ++abandoned;
      EXPECT_LE(std::stod(row[6]), std::stod(all.at(model)[6]) + 1e-6) << model;
    } else {
      EXPECT_EQ(row[15], all.at(model)[15]) << model;
      const bool flex = row[4] == "flex";
      EXPECT_NEAR(std::stod(row[6]), std::stod(all.at(model)[6]), flex ? 0.02 : 1e-3) << model;
    }
  }
  EXPECT_GT(abandoned, 5);
  ExpectFlexSeries(all);
  ExpectFlexSeries(some);
}

// Every model ends at least as high as IQ-TREE's own fit on the same tree (within 0.01); where
// it ends higher, IQ-TREE stopped below (data_files/modelsel/README.md). The choice by BIC is
// ModelFinder's.
TEST(ModelSelection, FitsReachIqTreesOptimaOnAFixedTreeAndChooseAsModelFinderDoes) {
  const FixedTreeSelection dir;
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Model chosen by BIC: HKY+F+G4 (ratematrix = 2rate, "
                               "statefrequencies = empirical, invariantsites = none, "
                               "ratehetmodel = gamma, numratecats = 4)"))
      << output;
  EXPECT_TRUE(Contains(output, "modelselectiononly is set: the run ends after model selection."));
  EXPECT_FALSE(Contains(output, "Initial ln Likelihood"));
  const auto rows = ModelRows(dir.Read("out.models"));
  // Each candidate says its lnL as it ends, with the table's digits.
  char progress[64];
  std::snprintf(progress, sizeof progress, "\tHKY+F+G4: lnL %.4f (",
      std::stod(rows.at("HKY+F+G4")[6]));
  EXPECT_TRUE(Contains(output, progress)) << progress << output;
  EXPECT_EQ(rows.at("HKY+F+G4")[15], "chosen");
  std::ifstream peers(TEST_DATA_DIR "/modelsel/iqtree-fixed-tree.tsv");
  std::string line;
  std::getline(peers, line);
  int compared = 0;
  while (std::getline(peers, line)) {
    std::istringstream cells(line);
    std::string model;
    double peer = 0;
    cells >> model >> peer;
    ASSERT_TRUE(rows.count(model)) << model;
    const double lnL = std::stod(rows.at(model)[6]);
    // IQ-TREE reports four decimals.
    EXPECT_GT(lnL, peer - 0.01) << model;
    ++compared;
  }
  EXPECT_EQ(compared, 11);
}

// The selection chooses the model, so a starting file may give the tree but no model values;
// the run says so before it fits anything.
TEST(ModelSelection, StartingFileWithModelValuesIsRefused) {
  const FixedTreeSelection dir;
  dir.Write("primates8.tree", "a 0.5 " + ReadFile(TEST_DATA_DIR "/modelsel/primates8.tree"));
  std::string output;
  EXPECT_EQ(dir.Run(output), 1) << output;
  EXPECT_TRUE(Contains(output, "ERROR: modelselection = bic chooses the model, so the "
                               "starting-conditions file primates8.tree may give a tree but no "
                               "model values"))
      << output;
  EXPECT_FALSE(Contains(output, "MODEL SELECTION"));
}

// The chosen model's settings run the search exactly as the same settings given by hand: the
// selection leaves the random stream where it was.
TEST(ModelSelection, ChosenModelDrivesTheSearchAsIfSetByHand) {
  Entries general = With(kSearchGeneral, "streefname", "stepwise");
  std::vector<std::pair<std::string, std::string>> selection = {{"modelselection", "aic"},
      {"modelselectionmatrices", "2rate"}, {"modelselectionfreqs", "empirical estimate"},
      {"modelselectionratehet", "none gamma"}};
  Entries withSelection = general;
  for (const auto& entry : selection) withSelection.push_back(entry);
  const SearchDir selected(withSelection, kSearchMaster);
  std::string output;
  ASSERT_EQ(selected.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Model chosen by AIC: HKY+FO+G4")) << output;
  EXPECT_TRUE(Contains(output, "Relative Rate Matrix: 2 rates (transition and transversion)"));
  EXPECT_TRUE(Contains(output, "4 discrete gamma distributed rate cats, alpha param estimated"));
  EXPECT_EQ(ModelRows(selected.Read("out.models")).size(), 4u);

  const SearchDir byHand(With(With(With(general, "ratematrix", "2rate"), "invariantsites", "none"),
                             "statefrequencies", "estimate"),
      kSearchMaster);
  std::string handOutput;
  ASSERT_EQ(byHand.Run(handOutput), 0) << handOutput;
  EXPECT_EQ(selected.Read("out.best.tre"), byHand.Read("out.best.tre"));
}

// The eight primates with every tenth A of three taxa written R and every tenth C written Y.
std::string AmbiguousPrimates() {
  std::istringstream in(ReadFile(TEST_DATA_DIR "/search/primates8.nex"));
  std::string text, line;
  int taxaChanged = 0;
  bool inMatrix = false;
  while (std::getline(in, line)) {
    if (inMatrix && taxaChanged < 3 && line.find_first_of(";") == std::string::npos) {
      int a = 0, c = 0;
      for (size_t at = line.find_first_of(" \t"); at < line.size(); ++at) {
        if (line[at] == 'A' && ++a % 10 == 0) line[at] = 'R';
        if (line[at] == 'C' && ++c % 10 == 0) line[at] = 'Y';
      }
      ++taxaChanged;
    }
    if (line.find("matrix") != std::string::npos) inMatrix = true;
    text += line + "\n";
  }
  return text;
}

// A chosen +F model goes on with the frequencies its row was scored with (ambiguity codes
// shared as IQ-TREE shares them), not with the even share of statefrequencies = empirical alone.
TEST(ModelSelection, ChosenEmpiricalFrequenciesAreTheOnesTheTableScored) {
  Entries general = With(kSearchGeneral, "streefname", "stepwise");
  Entries withSelection = general;
  for (const auto& entry : Entries{{"modelselection", "bic"}, {"modelselectionmatrices", "2rate"},
           {"modelselectionfreqs", "empirical"}, {"modelselectionratehet", "gamma"}})
    withSelection.push_back(entry);
  const SearchDir selected(withSelection, kSearchMaster);
  const Entries hand = With(With(With(general, "ratematrix", "2rate"), "invariantsites", "none"),
      "statefrequencies", "empirical");
  Entries handProportional = hand;
  handProportional.emplace_back("empiricalambiguity", "proportional");
  const SearchDir proportional(handProportional, kSearchMaster), even(hand, kSearchMaster);
  for (const SearchDir* dir : {&selected, &proportional, &even}) {
    dir->Write("primates8.nex", AmbiguousPrimates());
    std::string output;
    ASSERT_EQ(dir->Run(output), 0) << output;
  }
  EXPECT_EQ(selected.Read("out.best.tre"), proportional.Read("out.best.tre"));
  EXPECT_NE(selected.Read("out.best.tre"), even.Read("out.best.tre"));
}

// A constrained run selects on a tree that holds its constraints; without them the stepwise
// tree of these data does not hold this one (Tarsius with Homo).
TEST(ModelSelection, StepwiseTreeHoldsTheConstraints) {
  ScratchDir dir;
  dir.Write("c.txt", "+*.*.....\n");
  HKYData data;
  ASSERT_TRUE(ReadDataFile(TEST_DATA_DIR "/search/primates8.nex", data));
  data.Summarize();
  data.Compress();
  data.FindConstantPatterns();
  RunSettings s;
  s.modelselection = "bic";
  s.modelselectionmatrices = "1rate";
  s.modelselectionfreqs = "equal";
  s.modelselectionratehet = "none";
  s.streefname = "stepwise";
  s.ofprefix = dir.File("out");
  s.numthreads = 1;
  s.availablememory = 64;
  const auto treeOf = [&](const std::string& constraintFile) {
    s.constraintfile = constraintFile;
    const ModelSelectionResult result = SelectModel(s, data, "", 7);
    EXPECT_EQ(result.chosen, 0);
    auto tree = std::make_unique<Tree>(data, result.tree, true, false);
    tree->CalcBipartitions();
    tree->StandardizeBipartitions();
    return tree;
  };
  ConstraintList constraints;
  LoadConstraints(constraints, dir.File("c.txt"), data);
  EXPECT_THROW(CheckStartingTreeConstraints(constraints, *treeOf("none")), ErrorException);
  const auto constrained = treeOf(dir.File("c.txt"));
  EXPECT_NO_THROW(CheckStartingTreeConstraints(constraints, *constrained));
}

// A constrained run with model selection reads the constraint file once (selection and
// search share it), and the search still holds to it: Tarsius with Homo, against the data.
TEST(ModelSelection, ConstrainedRunReadsTheFileOnceAndItsSearchHoldsToIt) {
  Entries general = With(kSearchGeneral, "constraintfile", "c.txt");
  for (const auto& entry : Entries{{"modelselection", "bic"}, {"modelselectionmatrices", "1rate"},
           {"modelselectionfreqs", "equal"}, {"modelselectionratehet", "none"}})
    general.push_back(entry);
  const SearchDir dir(general, kSearchMaster);
  dir.Write("c.txt", "+*.*.....\n");
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string line = "Loading constraints from file c.txt\n";
  const size_t first = output.find(line);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;

  HKYData data;
  ASSERT_TRUE(ReadDataFile(TEST_DATA_DIR "/search/primates8.nex", data));
  data.Summarize();
  data.Compress();
  data.MakeTipStrings();
  ConstraintList constraints;
  LoadConstraints(constraints, dir.File("c.txt"), data);
  std::string best = dir.Read("out.best.tre.phy");
  best.erase(best.find_last_not_of("\r\n") + 1);
  Tree tree(data, best, false, false);
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  EXPECT_NO_THROW(CheckStartingTreeConstraints(constraints, tree)) << best;
}

}  // namespace
