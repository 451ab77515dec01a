/*
 * Gathers the facts of a run that has ended into one RunReportInput, has RunReportHtml turn it
 * into a page, and puts that page on disk under the output prefix. Data counts, settings and model
 * values are read from the objects still in memory, while the tree with supports is read back from
 * the file the bootstrap wrote. It therefore has to run after the searches and any bootstrap are
 * over. Parts that do not apply to the run keep the defaults of RunReportInput.
 */
#include "run/ReportFile.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <string>

#include "base/BuildInfo.h"
#include "base/ErrorException.h"
#include "base/Files.h"
#include "data/HKYData.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "report/RunReport.h"
#include "search/RunSummary.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "search/RunSettings.h"
#include "tree/Constraint.h"
#include "tree/Tree.h"

namespace {

ReportModel MakeReportModel(
    const Model& model, const ModelSpecification& modelSpec, const std::string& name) {
  ReportModel m;
  m.name = name;
  for (int i = 0; i < 6; ++i) m.rates[i] = model.Rate(i);
  for (int i = 0; i < 4; ++i) m.freqs[i] = model.StateFreq(i);
  // The first flag that is set wins, in this order, and "estimated" is what remains when none is.
  m.freqsHow = modelSpec.equalStateFreqs       ? "equal"
               : modelSpec.empiricalStateFreqs ? "empirical"
               : modelSpec.fixStateFreqs       ? "fixed"
                                               : "estimated";
  const int cats = model.NRateCats();
  // With one rate category both gamma and flex stay false; with more, exactly one of them is true.
  m.gamma = cats > 1 && !modelSpec.flexRates;
  m.flex = cats > 1 && modelSpec.flexRates;
  m.alpha = model.Alpha();
  m.invariant = modelSpec.includeInvariantSites;
  m.pinv = model.PropInvar();
  // The category weights sum to the share of variable sites; the table shows shares of those.
  const double variable = 1.0 - model.PropInvar();
  // With a PropInvar of 0.2 and four categories of weight 0.2 each, variable is 0.8 and every
  // share is 0.25. When PropInvar is 1 nothing is left to divide by, so the shares are 0.
  for (int k = 0; k < cats; ++k) {
    m.categoryRates.push_back(model.RateMults()[k]);
    m.categoryShares.push_back(variable > 0 ? model.RateProbs()[k] / variable : 0.0);
  }
  return m;
}

std::string Setting(bool value) { return value ? "yes" : "no"; }

// %g keeps six significant digits and drops trailing zeros, so 0.00001 gives "1e-05", where
// std::to_string would give "0.000010".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::string RunReportName(const RunSettings& settings, const std::string& restartSuffix) {
  return OutputFileName(settings.ofprefix, restartSuffix, ".report.html");
}

void WriteRunReport(const RunSettings& settings, const HKYData& data, Population& population) {
  RunReportInput in;
  const ModelSpecification& modelSpec = population.Context().modelSpec;
  in.version = std::string(kOrmelVersion) + " (" + kOrmelVersionDate + ")";
  const std::time_t now = std::time(nullptr);
  char when[64];
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified, so
  // finishedAt is left alone.
  if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now)) > 0)
    in.finishedAt = when;
  in.dataFile = settings.datafname;
  in.taxa = data.NTax();
  in.sites = data.OrigNChar();
  in.patterns = data.NChar();
  in.constantSites = data.NConstant();
  in.informativeSites = data.NInformative();
  in.missingShare = data.MissingCellProportion();
  // K80, as the model table of model selection spells it, which the page sits beside.
  const std::string modelName = ModelName(modelSpec, KimuraName::kK80);
  // The seed and genthreshfortopoterm come from the population, not from the settings: a randseed
  // below 1 only asks for a clock seed and would not tell which one the run used.
  in.settings = {{"model", modelName}, {"modelselection", settings.modelselection},
      {"ratematrix", settings.ratematrix}, {"statefrequencies", settings.statefrequencies},
      {"ratehetmodel", settings.ratehetmodel},
      {"numratecats", std::to_string(settings.numratecats)},
      {"invariantsites", settings.invariantsites}, {"streefname", settings.streefname},
      {"constraintfile", settings.constraintfile.empty() ? "none" : settings.constraintfile},
      {"randseed", std::to_string(population.RunSeed())},
      {"searchreps", std::to_string(settings.searchreps)},
      {"bootstrapreps", std::to_string(settings.bootstrapreps)},
      {"nindivs", std::to_string(settings.nindivs)},
      {"genthreshfortopoterm", std::to_string(population.GenThreshForTopoTerm())},
      {"stopgen", std::to_string(settings.stopgen)},
      {"stoptime", std::to_string(settings.stoptime)},
      {"startoptprec / minoptprec",
          Number(settings.startoptprec) + " / " + Number(settings.minoptprec)},
      {"sprclimbradius", std::to_string(settings.sprclimbradius)},
      {"restart", Setting(settings.restart)}};
  in.seconds = population.ElapsedSeconds();
  in.userTerminated = population.UserTerminated();
  if (population.UserTerminated())
    in.notes.push_back(
        "The run was cut short at the interrupt prompt: scores, tree and model may not be fully "
        "optimal.");
  // RunGuarded also turns restart on when it continues an unfinished run by itself, so this note
  // can appear without the user having set it.
  if (settings.restart)
    in.notes.push_back(
        "A restarted run: the plots show the search from the checkpoint on; the time counts the "
        "earlier run too.");

  // A bootstrap after an ML search reports the ML result; a bootstrap alone has none.
  const bool bootstrapOnly = settings.bootstrapreps > 0 && !population.BootstrapAfterSearch();
  Individual& best = population.Best();
  // For a bootstrap alone, scoresValid and modelShown are not set here, and best is not read.
  if (!bootstrapOnly) {
    in.scoresValid = true;
    in.lnL = best.score;
    in.freeParameters = FreeParameters(modelSpec, data.NTax());
    // The criteria take the number of sites as read, not the number of patterns.
    InformationCriteria(in.lnL, in.freeParameters, data.OrigNChar(), in.aic, in.aicc, in.bic);
    in.modelShown = true;
    in.model = MakeReportModel(best.GetModel(), modelSpec, modelName);
    std::string numbered;
    best.tree->MakeNewick(best.tree->root, numbered, false, true, false);
    in.tree = PhylipTreeText(numbered, data);
  }
  if (settings.bootstrapreps > 0) {
    in.bootstrapReplicates = population.Trace().BootstrapReplicates();
    // The tree with supports as the bootstrap wrote it: the ML tree's supports, or the
    // consensus of a bootstrap alone. None when no replicate finished.
    const bool tbe = settings.supportmeasure == "tbe";
    std::ifstream supportFile(OutputFileName(settings.ofprefix, population.RestartSuffix(),
        bootstrapOnly ? ".consensus.tre" : ".support.tre"));
    std::string supportTree;
    // Only the first line is used. If the file is missing or that line is empty, an ML run keeps
    // the tree set above and is shown without supports.
    if (supportFile && std::getline(supportFile, supportTree) && !supportTree.empty()) {
      in.tree = supportTree;
      in.supportsShown = true;
      // A consensus is labelled with bootstrap proportions even when supportmeasure is "tbe".
      in.supportsAreProportions = !bootstrapOnly && tbe;
      in.supportMeasure =
          !bootstrapOnly && tbe ? "transfer bootstrap expectation" : "bootstrap proportion";
      in.treeCaption = bootstrapOnly
                           ? "The extended majority-rule consensus of the bootstrap trees, drawn "
                             "from its root; branch lengths are the trees' means."
                           : "The best tree found, drawn from the basal node with branch lengths "
                             "in substitutions per site, and the supports of its branches from "
                             "the bootstrap replicates.";
    }
  }

  for (const Constraint& c : population.Context().moves.constraints.Items()) {
    if (!c.positive) continue;
    std::vector<std::string> side;
    // Splits count taxa from 1 and labels from 0: taxon 3 has TaxonLabel(2).
    for (int t = 1; t <= data.NTax(); ++t)
      if (c.split.ContainsTaxon(t)) side.push_back(data.TaxonLabel(t - 1));
    in.constraints.push_back(side);
  }

  const ReplicateRecord& reps = population.Replicates();
  // SummaryLine and Best are asked only of a record that holds at least one replicate.
  if (!reps.Empty()) {
    for (size_t k = 0; k < reps.Results().size(); ++k) {
      const ReplicateResult& r = reps.Results()[k];
      // DistanceToBest takes the position in Results(), not the replicate's number.
      in.replicates.push_back(
          {r.number, r.seed, r.lnL, reps.DistanceToBest(k), r.generations, r.seconds});
    }
    in.replicateSummary = reps.SummaryLine();
    in.bestReplicate = reps.Best().number;
  }
  in.trace = population.Trace();

  const std::string path = RunReportName(settings, population.RestartSuffix());
  std::string problem;
  // The message goes through "%s" so that a percent sign in it is not read as a format. RunGuarded
  // marks the run as finished only after this call, so a failure here leaves it unmarked.
  if (!ReplaceFile(path, RunReportHtml(in), problem)) throw ErrorException("%s", problem.c_str());
}
