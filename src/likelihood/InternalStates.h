#pragma once
#include <string>
#include <vector>

class LikelihoodContext;
class Tree;
struct TreeNode;

// The marginal probabilities of the four bases at one internal node for one site pattern,
// and the base written as the most probable one.
struct StateProbs {
  char best = 'T';                             // A, C, G or T
  double probs[4] = {0.25, 0.25, 0.25, 0.25};  // A, C, G, T; they sum to 1
};

// Normalises four non-negative values (A, C, G, T, not all zero) into probabilities and
// picks `best`: the larger of A and C (C on a tie), the larger of G and T (T on a tie), and
// of these two the A-or-C one only when it is strictly larger.
StateProbs StateProbsOfValues(const double values[4]);

// For every site pattern, the probabilities of the bases at `node` (the root or an internal
// node of a scored tree with its model), given the data on both sides of the node.
// They are the posterior probabilities within the variable-site classes: each base is
// weighted by its frequency and each rate category by its probability. The invariable class
// is left out, as IQ-TREE leaves it out of its marginal ancestral states, so that the two
// compare; counting it would push every constant pattern towards its observed base.
// Scores the tree at `node` first, so it recovers from underflow as Score does; raises
// ErrorException when the pool has no array left for the combined sides, or when a pattern's
// values have all vanished (which a tree that could be scored does not produce).
std::vector<StateProbs> InferStateProbsAt(LikelihoodContext& lc, Tree& tree, TreeNode* node);

// Writes "<ofprefix><restartSuffix>.internalstates.log" (a restarted run keeps the first run's
// file, as it keeps its other results): for every internal node, the root last and every
// node after the nodes below it and below its later siblings, one block of
//   "node <number>\t<subtree with taxon numbers>;\t<the same with taxon names>;\n"
// followed by one line per input column k = 1, 2, ...:
//   "k\t<best>\t<pA>\t<pC>\t<pG>\t<pT>\n" (numbers in five significant digits), or
//   "k\tEntirely uninformative character (gaps,N's or ?'s)\n" for a column removed as
// entirely missing. Columns merged into one pattern repeat its line. The file is written
// under a temporary name beside it and renamed when complete; raises ErrorException when
// it cannot be written, leaving any earlier file of that name untouched.
void InferInternalStateProbs(LikelihoodContext& lc, Tree& tree, const std::string& ofprefix,
    const std::string& restartSuffix = "");

// The same probabilities as one tab-separated table, "<ofprefix><restartSuffix>.states.tsv":
// a header "Node\tSite\tState\tp_A\tp_C\tp_G\tp_T", then per internal node (in the order
// above) one row per input column: "Node<number>", the column from 1, the most probable base
// and the four probabilities with five decimals ("-" and NA for a column removed as entirely
// missing). Beside it "<ofprefix><restartSuffix>.states.tre": the tree in Newick with taxon
// names, branch lengths and every internal node named as in the table (the root too, after
// its closing parenthesis). Both are written durably; raises ErrorException naming a file
// that cannot be written.
void WriteInternalStateTable(LikelihoodContext& lc, Tree& tree, const std::string& ofprefix,
    const std::string& restartSuffix = "");

// The tree text of the table's tree file, without the semicolon.
std::string NodeNamedTree(const Tree& tree);
