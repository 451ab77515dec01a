#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "search/RunSummary.h"

// "<ofprefix>.report": the data, the model and its estimates, the score with its free
// parameters and information criteria, the search, the tree and the files of the run, as
// plain text for a person to read.
std::string TextReportText(const RunSummary& summary);

// The model estimates as the end of a run prints them (one line per item, no trailing line
// end): the rates, the frequencies, then alpha or the free-rate categories, then pinv.
std::string ModelEstimatesText(const RunSummary& summary);

// Prints `text` through the MessageLog line by line, since one message holds at most 499
// characters.
void PrintLines(const std::string& text);

class DataMatrix;
class Population;
struct RunSettings;

// The files of `ofprefix` (and the compressed data copy) that were written since `since`,
// sorted by name; the lock file is not a result.
std::vector<std::string> FilesWrittenSince(const std::string& ofprefix,
    const std::string& datafname, std::filesystem::file_time_type since);

// The end of a run: the summary of the population's result, the report file (unless the
// settings turn it off), then on the screen the model estimates, the final score and the
// files written. Raises ErrorException when the report cannot be written.
RunSummary ReportRun(Population& population, const DataMatrix& data, const RunSettings& settings,
    std::filesystem::file_time_type runStart);
