#pragma once
#include <string>

// The scratch folders of an MPI job's ranks, in the temporary directory. Each is named after
// the machine and the process that made it ("ormel-rank-<host>-<pid>-XXXXXX"), so that one left
// behind by a process that died (a killed rank removes nothing) can be told from one in use,
// and a later run removes it.

// Creates a scratch folder of this process in `parent` and returns its path; raises
// ErrorException when it cannot.
std::string MakeScratchFolder(const std::string& parent);

// Removes the scratch folders in `parent` that are this user's, were made on this machine and
// whose process no longer exists; returns how many. Anything else (another machine's folder on
// a shared directory, a live process's, a folder of an earlier version without a process
// number, a link) is left alone, and a folder that cannot be removed is passed over.
int RemoveAbandonedScratch(const std::string& parent);
