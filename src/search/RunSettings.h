#pragma once
#include <string>

#include "likelihood/CondLikePool.h"
#include "tree/TreeSettings.h"

class ModelSpecification;

// The record of every setting of a run, one field per key of the settings file's `general`
// and `master` sections (the field carries the key's name), with the defaults below. The
// search reads it; the run fills it once from the settings file (VorbConfig), then it is
// only read.
struct RunSettings {
  // general
  int logevery = 10;
  int saveevery = 100;
  double megsclamemory = -1.0;  // only meaningful when megsclamemoryGiven
  bool megsclamemoryGiven = false;
  double availablememory = -1.0;
  std::string datafname = "datafname";
  std::string ofprefix = "ofprefix";
  std::string streefname;
  std::string constraintfile;
  int randseed = 0;
  bool refinestart = false;
  bool outputeachbettertopology = false;
  bool enforcetermconditions = false;
  int genthreshfortopoterm = 0;
  double scorethreshforterm = 0.0;
  double significanttopochange = 0.01;
  bool outputmostlyuselessfiles = false;
  bool outputphyliptree = true;
  // Write "<ofprefix>.report.html", the page with the tree, the search's course and the model.
  bool htmlreport = true;
  bool restart = false;
  bool writecheckpoints = false;
  std::string ratehetmodel = "gamma";
  int numratecats = 4;
  std::string statefrequencies = "estimate";
  std::string ratematrix = "6rate";
  std::string invariantsites = "estimate";
  // How empirical frequencies share a cell of two or three bases among them: "even" (1/k
  // each), or "proportional" (in proportion to the frequencies, iterated to their fixed point,
  // as IQ-TREE counts; model selection counts its +F candidates so).
  std::string empiricalambiguity = "even";
  // Model selection before the search: none, aic, aicc or bic. The candidates are every
  // combination of the listed rate matrices, frequencies and rate heterogeneities (gamma
  // with modelselectiongammacats categories, flex with 2 to modelselectionflexcats); the
  // chosen one replaces the five model settings above. modelselectiononly stops the run
  // after the table.
  std::string modelselection = "none";
  bool modelselectiononly = false;
  std::string modelselectionmatrices = "1rate 2rate 6rate";
  std::string modelselectionfreqs = "equal empirical estimate";
  std::string modelselectionratehet = "none inv gamma inv+gamma flex";
  int modelselectiongammacats = 4;
  int modelselectionflexcats = 10;
  // A fit is abandoned once its lnL raised by this much (in lnL units) would still lose to
  // the best fit so far; 0 fits every candidate to convergence.
  double modelselectionabandon = 10.0;
  // Threads the likelihood kernels split the patterns over: 0 chooses from the cores and the
  // number of patterns; results are the same for every count.
  int numthreads = 0;
  // Run again where a finished run of the same prefix, or the results of one that cannot be
  // continued, would stop it; their results are replaced.
  bool redo = false;
  // A tree file (as for streefname: Newick or Nexus, a model line allowed): no search; its
  // branch lengths and every free model value are optimised and the tree is reported. Empty
  // or "none": a search.
  std::string fixedtree;
  // The internal states as one tab-separated table with a tree whose nodes carry the
  // table's names ("table"), or as the per-node blocks of earlier versions ("blocks").
  std::string internalstatesformat = "blocks";
  // Write "<ofprefix>.report", the plain-text summary of the run.
  bool writereport = true;
  // In an MPI job, rank 0 runs replicates too, between handing them out and writing the
  // results; false: it only hands out and writes, and the other ranks do all the work.
  bool mpirankzeroworks = true;

  // master
  int nindivs = 0;
  int holdover = 0;
  double selectionintensity = 0.0;
  double holdoverpenalty = 0.0;
  int stopgen = 0;
  int stoptime = 0;
  double startoptprec = 0.0;
  double minoptprec = 0.0;
  int numberofprecreductions = -1;
  double precreductionfactor = -1.0;
  double topoweight = 0.0;
  double modweight = 0.0;
  double brlenweight = 0.0;
  double randnniweight = 0.0;
  double randsprweight = 0.0;
  double limsprweight = 0.0;
  double uniqueswapbias = 1.0;
  double distanceswapbias = 1.0;
  double treerejectionthreshold = 100.0;
  int bootstrapreps = 0;
  bool inferinternalstateprobs = false;
  int gammashapebrlen = 0;
  int gammashapemodel = 0;
  int limsprrange = 0;
  int intervallength = 0;
  int intervalstostore = 0;
  double meanbrlenmuts = 0.0;
  // Independent searches of the ML run, each from its own start and random stream (>= 1);
  // bootstrap runs ignore it.
  int searchreps = 1;
  // Seconds within which further searches are started beyond searchreps while one more (at
  // the mean time of those done) still fits; 0 is off.
  int searchtime = 0;
  // The final optimisation after the search: model values and branch lengths in alternating
  // rounds until a round gains less than finaloptprec (ln L, above 0); false keeps the
  // branch-length passes alone.
  double finaloptprec = 1e-4;
  bool finalmodelopt = true;
  // Hill-climbing rounds of SPR moves on the best tree: the radius (0: none) and the
  // generations without a topology improvement after which a round runs (again after each
  // further as many).
  int sprclimbradius = 0;
  int sprclimbstall = 500;
  // Random moves that perturb a copy of the best before it climbs, at every further stall
  // after the first round (0: no kicks), and their largest distance (0: anywhere).
  int sprkickmoves = 0;
  int sprkickradius = 0;
  // The climb's radius counts no step off a branch at the floor (below floorLikeBrlen): in a
  // cluster of nearly identical sequences such branches resolve nothing, and a move across
  // them is a short one.
  bool sprclimbfloorfree = false;
  // Generations without a topology improvement before stopping, per taxon; the rule waits for
  // the larger of this times the taxa and genthreshfortopoterm (0: genthreshfortopoterm).
  double genthreshpertaxon = 0.0;
  // Generations per taxon of the three waits for a stalled topology (the precision step, the
  // climb's stall and the termination threshold), rounded up to whole intervals: each wait is
  // the smaller of this times the taxa and its own setting; 0 leaves them at their settings.
  // The random moves of a small tree cover its few rearrangements in far fewer generations.
  // Above 0, the gain of the precision step's own optimisation is no progress of the search
  // for the termination rule's recent improvement.
  double stallgenpertaxon = 0.0;
  // At every step down of the branch-length precision, also every free model value of the
  // best tree, one pass of the final optimiser's method (false: the branch lengths alone).
  bool stallmodelopt = false;
  // The support on the branches of "<prefix>.support.tre": "fbp" (the percentage of bootstrap
  // trees that hold the branch) or "tbe" (the transfer bootstrap expectation, 0 to 1).
  std::string supportmeasure = "fbp";
  // A bootstrap run that first makes the ML search (with its search replicates), then the
  // bootstrapreps replicates, each seeded by BootstrapSeed(run seed, replicate), and ends with
  // the supports on the ML tree. false: the bootstrap replicates alone, in one random stream.
  bool bootstrapsearch = false;
  // Where the replicates of such a run start: "ml" (the ML tree and model, the precision at
  // minoptprec, stopping after bootstrapgenthresh generations without a topology improvement)
  // or "fresh" (starting conditions and stopping rule of the ML search).
  std::string bootstrapstart = "fresh";
  int bootstrapgenthresh = 200;
  // Searches per bootstrap replicate of such a run on its resampled weights (>= 1; a
  // bootstrap alone makes one); the highest final lnL gives the replicate's tree. The first
  // starts as bootstrapstart says, every further one from fresh starting conditions with the
  // ML search's stopping rule and a seed of its own.
  int bootstrapsearchreps = 1;

  // Megabytes for conditional-likelihood arrays: 0.8 of availablememory when that is
  // positive, else megsclamemory.
  double MemoryBudgetMegabytes() const;
  // What the conditional-likelihood pool is built from.
  PoolBudget MemoryBudget() const;
  // The settings of the tree moves.
  TreeSettings TreeMoveSettings() const;
};

// Puts the run's five model keys (frequencies, rate matrix, invariable sites, rate
// heterogeneity and its categories) into `modelSpec`, from its defaults. Throws
// ErrorException as ModelSpecification's setters do.
void ApplyModelSettings(const RunSettings& s, ModelSpecification& modelSpec);
