#pragma once
#include <cstdint>
#include <memory>
#include <string>

class HKYData;
class Model;
struct SearchContext;
class Tree;

// What one line of a starting-conditions file gave. A starting-conditions line holds model
// items in any order ("r" five relative rates A-C A-G A-T C-G C-T and an optional G-T value,
// "b" frequencies A C G and an optional T, "a" gamma shape, "p" proportion of invariable
// sites, "f" a rate and a proportion for every flex category, "n" nothing), then a Newick
// tree starting with "(" and without blanks; either part may be missing. Checkpoints use
// the same text, one individual per line after a header line.
struct StartingConditions {
  bool modelFound = false;  // the line had model items (their values are in the Model)
  bool treeFound = false;   // the tree came from the line rather than being drawn at random
};

// Reads line `lineIndex` (from 0; wraps modulo the file's number of lines) of `fileName`
// into `model` and `tree`, and throws ErrorException on any problem, naming the file.
//
// Fresh start (`restart` false): the first line decides whether model items and a tree are
// present and whether taxa are numbers or names; missing fixed values are errors; the
// outcome and the model string are reported through the MessageLog. Restart: the file is a
// checkpoint, line lineIndex + 1 is read, items and a numbered tree are required and
// nothing is printed.
//
// The tree, read or random, replaces `tree` (whose holders go back to the context's pool
// first), names `model`, and has fresh conditional-likelihood holders and standardized
// bipartitions; a read tree satisfies every constraint of the context. The model's Q is up to
// date. The got...FromFile flags of the context's model settings record which model values
// the line gave; `model` must have been built from those settings. Values stored before a
// failure stay in the Model; the caller scores the tree.
StartingConditions ReadStartingConditions(SearchContext& context, Model& model,
    std::unique_ptr<Tree>& tree, const HKYData& data, const std::string& fileName, int lineIndex,
    bool restart);
// ReadStartingConditions with `restart` set, from checkpoint text in memory instead of a
// file; `name` stands for it in messages.
StartingConditions ReadCheckpointText(SearchContext& context, Model& model,
    std::unique_ptr<Tree>& tree, const HKYData& data, const std::string& text,
    const std::string& name, int lineIndex);

// A random stepwise-addition tree over all taxa of `data` (constrained placement when the
// context has constraints) in `tree`, reusing the Tree object when there is one (its holders
// go back to the context's pool first), with fresh holders from it. Draws from the context's
// random stream.
void BuildRandomStartingTree(
    SearchContext& context, std::unique_ptr<Tree>& tree, const HKYData& data);
// As BuildRandomStartingTree, but the tree is grown by parsimony stepwise addition
// (BuildStepwiseTree) in a new Tree object; returns its parsimony length (weighted steps).
int64_t BuildStepwiseStartingTree(
    SearchContext& context, std::unique_ptr<Tree>& tree, const HKYData& data);
