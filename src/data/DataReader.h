#pragma once
#include <string>

class DataMatrix;

// The data step of a run: reads the file, prints the site statistics, compresses the
// matrix (unless the file was already compressed), finds the constant patterns and saves
// the compressed copy (beside the data file, or in the folder of `outputPrefix` when the
// data's folder cannot be written; not at all without `saveCompressed`). Returns 0; every
// failure raises ErrorException.
int ReadData(DataMatrix& data, const std::string& path, const std::string& outputPrefix = "",
    bool saveCompressed = true);

// Parses a data file into `data`: FASTA, PHYLIP (strict or relaxed labels, sequential or
// interleaved, and the compressed layout this program writes), or Nexus (DATA, or TAXA and
// CHARACTERS blocks), told apart by their content. Returns true; every problem raises
// ErrorException with a message naming the file, line, taxon and site where it applies.
bool ReadDataFile(const std::string& path, DataMatrix& data);
