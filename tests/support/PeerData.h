#pragma once
#include <string>

class HKYData;

// The alignments, trees and reference tables that the likelihood tests compare with the
// peer programs. Files are named as in the shared folder beside the repository
// ("data/DS1.phy", "reference/trees/DS1.ml.tree"). The small ones are copied into
// tests/data_files/peers/ (its README names their sources), so a clone alone runs them; the
// large simulated sets and the biggest state table live only in the shared folder.

// The path of a peer file: the repository's copy when there is one, else the shared folder's
// file. Throws ErrorException naming both places when neither has it.
std::string PeerFile(const std::string& relative);

// Whether PeerFile finds `relative` in either place.
bool HavePeerFile(const std::string& relative);

// Why a test that needs `relative` cannot run here, for GTEST_SKIP; empty when the file is
// found. A file that the shared folder should hold is a failure, not a skip, once that folder
// is present.
std::string SkipWithoutPeerFile(const std::string& relative);

// The alignment data/NAME.phy, read, summarised and compressed as a run does (without saving
// the compressed copy beside it), once per test program. A file that is missing or does not
// read throws ErrorException, every time it is asked for.
const HKYData& PeerAlignment(const std::string& name);
