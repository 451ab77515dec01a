#pragma once
#include <iosfwd>
#include <string>

class Model;

// The two writers of a Model's values. Both format numbers with the stream's current
// settings (precision, fixed or general), so each caller chooses how many digits survive.

// The one-line model string: " r " and the five relative rates A-C A-G A-T C-G C-T (G-T is
// 1), " b " and the frequencies A C G T, then " f " and each flex category's rate and
// proportion, or " a " and the gamma shape when there are several gamma categories, then
// " p " and the proportion of invariable sites unless it is 0, and a closing " ". The
// starting-conditions reader takes the same text back, so a tree may follow it directly.
void OutputModel(const Model& model, std::ostream& out);

// The command block for PAUP* that follows the best tree in the result file: it loads the
// trees of `treeFileName` with their branch lengths and sets the likelihood model to this
// Model's values. Flex rates have no counterpart there; they are written as a comment, with
// a warning line after the block.
void OutputPaupBlock(const Model& model, const std::string& treeFileName, std::ostream& out);
