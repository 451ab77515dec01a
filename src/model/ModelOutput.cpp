/*
 * Writes a Model's current values as text, either as one compact tagged line or as a PAUP* command
 * block. Both functions only read the model and append to the caller's stream, with the model's
 * settings deciding which parts appear. The block is a single lset command built up piece by
 * piece, so the order of the branches is the order of its options.
 */
#include "model/ModelOutput.h"

#include <ostream>

#include "model/Model.h"
#include "model/ModelSpecification.h"

void OutputModel(const Model& model, std::ostream& out) {
  out << " r ";
  for (int i = 0; i < 5; ++i) out << (i > 0 ? " " : "") << model.Rate(i);
  out << " b ";
  for (int i = 0; i < Model::kNumStates; ++i) out << (i > 0 ? " " : "") << model.StateFreq(i);
  // Flex is tested before the category count because flex categories are described by their own
  // rates and proportions, not by a gamma shape.
  if (model.Settings().flexRates) {
    out << " f ";
    for (int c = 0; c < model.NRateCats(); ++c)
      out << " " << model.RateMults()[c] << "\t" << model.RateProbs()[c] << "\t";
  } else if (model.NRateCats() > 1) {
    out << " a " << model.Alpha();
  }
  if (model.PropInvar() != 0.0) out << " p " << model.PropInvar();
  out << " ";
}

void OutputPaupBlock(const Model& model, const std::string& treeFileName, std::ostream& out) {
  const ModelSpecification& modelSpec = model.Settings();
  out << "begin paup;\nclear;\ngett file=" << treeFileName << " storebr;\nlset userbr ";
  if (model.Nst() == 2) {
    // PAUP* takes the ratio of expected transitions to transversions, not the rate ratio
    // kappa: kappa weighted by the frequencies of the purine and pyrimidine pairs.
    const double* pi = model.StateFreqs();
    const double kappa = model.Rate(1);
    // With equal frequencies the factor is 0.125 / 0.25 = 0.5, so a kappa of 4 is written as trat
    // 2.
    const double trat =
        kappa * (pi[0] * pi[2] + pi[1] * pi[3]) / ((pi[0] + pi[2]) * (pi[1] + pi[3]));
    out << "nst=2 trat= " << trat;
  } else if (model.Nst() == 1) {
    out << "nst=1 ";
  } else {
    out << "nst=6 rmat=(";
    for (int i = 0; i < 5; ++i) out << (i > 0 ? " " : "") << model.Rate(i);
    out << ")";
  }
  if (modelSpec.equalStateFreqs) {
    out << " base=eq ";
  } else if (modelSpec.empiricalStateFreqs) {
    out << " base=emp ";
  } else {
    // Three values are enough, since the frequencies sum to 1 and PAUP* derives the last one.
    out << " base=(" << model.StateFreq(0) << " " << model.StateFreq(1) << " " << model.StateFreq(2)
        << ")";
  }
  if (modelSpec.flexRates) {
    out << " pinv= " << model.PropInvar() << " [FLEX RATES:\t";
    for (int c = 0; c < model.NRateCats(); ++c)
      out << model.RateMults()[c] << "\t" << model.RateProbs()[c] << "\t";
    out << "];\nend;\n"
        << "[!THIS TREE INFERRED UNDER FLEX RATE MODEL WITH ORMEL.\nNO COMPARABLE MODEL IS "
           "AVAILABLE IN PAUP!]"
        << std::endl;
    // The flex branch has already closed the lset command and the block, so the gamma options must
    // not follow.
    return;
  }
  if (model.NRateCats() < 2)
    out << " rates=equal";
  else
    out << " rates=gamma shape= " << model.Alpha() << " ncat=" << model.NRateCats();
  out << " pinv= " << model.PropInvar() << ";\nend;\n";
}
