#pragma once
#include <memory>
#include <string>
#include <vector>

class Model;

// A model in the one-line form of the likelihood fixtures: r (five rates), b (four
// frequencies), f (rate, proportion pairs), a (gamma shape), p (invariable proportion).
struct ModelItems {
  double rates[5] = {1, 1, 1, 1, 1};
  double freqs[4] = {0.25, 0.25, 0.25, 0.25};
  std::vector<double> flexRates, flexProbs;
  double alpha = 0;
  double pinv = 0;
};

// The items of `text`; an "f" item takes `ncat` pairs.
ModelItems ParseModelItems(const std::string& text, int ncat);

// A Model of `ncat` categories with every value fixed at the items': gamma categories of
// items.alpha, or flex ones when items.flexRates is given (ncat above 1), and invariable sites
// when items.pinv is above 0.
std::unique_ptr<Model> MakeFixedModel(const ModelItems& items, int ncat);
