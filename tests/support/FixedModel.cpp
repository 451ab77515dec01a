/*
 * Parses a model line into ModelItems and builds from them a Model whose parameters are set
 * directly, without estimation settings.
 */
#include "support/FixedModel.h"

#include <sstream>

#include "model/Model.h"
#include "model/ModelSpecification.h"

ModelItems ParseModelItems(const std::string& text, int ncat) {
  ModelItems m;
  std::istringstream in(text);
  std::string item;
  // Items may come in any order, and one that is absent keeps its default from ModelItems. Unknown
  // words are skipped.
  while (in >> item) {
    if (item == "r") {
      for (double& r : m.rates) in >> r;
    } else if (item == "b") {
      for (double& f : m.freqs) in >> f;
    } else if (item == "f") {
      for (int c = 0; c < ncat; ++c) {
        double rate, prob;
        in >> rate >> prob;
        m.flexRates.push_back(rate);
        m.flexProbs.push_back(prob);
      }
    } else if (item == "a") {
      in >> m.alpha;
    } else if (item == "p") {
      in >> m.pinv;
    }
  }
  return m;
}

std::unique_ptr<Model> MakeFixedModel(const ModelItems& items, int ncat) {
  // A single category means "none"; above that, flex pairs win over alpha, so with ncat 4 and no
  // pairs the result is "gammafixed".
  const char* rateHet = ncat == 1 ? "none" : items.flexRates.empty() ? "gammafixed" : "flex";
  auto model = std::make_unique<Model>(ModelSpecification::FromSettings(
      "fixed", "fixed", items.pinv > 0 ? "fixed" : "none", rateHet, ncat));
  model->SetRmat(items.rates);
  model->SetPis(items.freqs);
  if (items.pinv > 0) model->SetPinv(items.pinv);
  if (!items.flexRates.empty())
    model->SetFlexRates(items.flexRates.data(), items.flexProbs.data());
  else if (ncat > 1)
    model->SetAlpha(items.alpha);
  return model;
}
