#pragma once
#include <string>

class DataMatrix;

// The PHYLIP form of a tree text with numbered taxa (as MakeNewick writes it, without the
// semicolon): every taxon number becomes the taxon's name as DataMatrix::TreeLabel writes it
// (quoted when it is a number or holds punctuation), branch lengths are copied as they are,
// and a ";" ends it, without a line end.
std::string PhylipTreeText(const std::string& numberedTree, const DataMatrix& data);

// Replaces the file at `path` by `text` with a durable write (the old file stays intact until
// the new one is completely on disk). Returns false with the result file's message in
// `problem` when a step fails; the temporary file is removed then.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& problem);
