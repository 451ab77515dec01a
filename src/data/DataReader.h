#pragma once
#include <string>

class DataMatrix;

// The data step of a run: reads the file, prints the site statistics, compresses the
// matrix (unless the file was already compressed), finds the constant patterns and saves
// the compressed copy. Returns 0; every failure raises ErrorException.
int ReadData(DataMatrix& data, const std::string& path);

// Parses a data file (Nexus subset, plain sequential layout or the compressed layout this
// program writes) into `data`. Returns false, with the matrix emptied, when a taxon label is
// missing or longer than DataMatrix::kMaxLabelLength; other problems raise ErrorException.
bool ReadDataFile(const std::string& path, DataMatrix& data);
