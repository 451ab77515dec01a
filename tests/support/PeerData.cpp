/*
 * Finds the files that tests compare against and hands out parsed alignments. A path is looked up
 * first among the repository's copies, then in the shared folder, and the alignment reader builds
 * on that lookup. Each alignment goes through the same preparation steps once and then stays in a
 * cache until the program ends.
 */
#include "support/PeerData.h"

#include <filesystem>
#include <map>
#include <memory>

#include "base/ErrorException.h"
#include "data/DataReader.h"
#include "data/HKYData.h"

namespace {

const std::string kCopies = TEST_DATA_DIR "/peers/";
const std::string kShared = SHARED_DIR "/";

bool IsFile(const std::string& path) { return std::filesystem::is_regular_file(path); }

}  // namespace

std::string PeerFile(const std::string& relative) {
  if (IsFile(kCopies + relative)) return kCopies + relative;
  if (IsFile(kShared + relative)) return kShared + relative;
  throw ErrorException("peer file %s is neither in %s nor in %s", relative.c_str(), kCopies.c_str(),
      kShared.c_str());
}

bool HavePeerFile(const std::string& relative) {
  return IsFile(kCopies + relative) || IsFile(kShared + relative);
}

std::string SkipWithoutPeerFile(const std::string& relative) {
  // With the shared data folder present this is empty even for an absent file, so the test goes on
  // and PeerFile throws.
  if (HavePeerFile(relative) || std::filesystem::is_directory(kShared + "data")) return "";
  return relative + " is kept only in the shared folder " + kShared +
         ", which this checkout does not have";
}

const HKYData& PeerAlignment(const std::string& name) {
  static std::map<std::string, std::unique_ptr<HKYData>> cache;
  auto found = cache.find(name);
  if (found != cache.end()) return *found->second;
  // Cached only once whole: a failed read must fail again, not hand out an empty matrix.
  const std::string path = PeerFile("data/" + name + ".phy");
  auto data = std::make_unique<HKYData>();
  if (!ReadDataFile(path, *data)) throw ErrorException("cannot read %s", path.c_str());
  data->Summarize();
  data->Compress();
  data->FindConstantPatterns();
  data->MakeTipStrings();
  // The map holds pointers, so references given out earlier stay valid as more alignments are
  // added.
  return *cache.emplace(name, std::move(data)).first->second;
}
