#pragma once
#include <string>

class HKYData;
class Population;
struct RunSettings;

// "<ofprefix>.report.html" (with the restart suffix of a restarted run) for the run that just
// ended: the facts of the data and the settings, the final score, the best tree (the support
// tree of a bootstrap), the trace of every search, the model and the replicates. Written
// durably; raises ErrorException naming the file when it cannot be written.
void WriteRunReport(const RunSettings& settings, const HKYData& data, Population& population);

// The path of that file, for the run's restart suffix (empty, or ".restartN").
std::string RunReportName(const RunSettings& settings, const std::string& restartSuffix);
