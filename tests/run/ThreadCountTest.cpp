// The thread count changes how fast a run is, never what it finds: through the executable,
// a seed gives the same files at every count on data of several blocks of patterns.
#include <gtest/gtest.h>

#include <string>

#include "support/SearchSupport.h"

namespace {

struct RunFiles {
  std::string output, bestTree, phylipTree, treeLog;
};

RunFiles RunWithThreads(int threads) {
  ScratchDir dir;
  dir.Write("sim8x4000.nex", ReadFile(TEST_DATA_DIR "/search/sim8x4000.nex"));
  Entries general = With(kSearchGeneral, "datafname", "sim8x4000.nex");
  general = With(general, "outputmostlyuselessfiles", "0");
  general.emplace_back("numthreads", std::to_string(threads));
  dir.Write("ormel.conf", Render(general, kSearchMaster));
  RunFiles files;
  EXPECT_EQ(RunOrmel(dir.Path(), "-b ormel.conf", files.output), 0) << files.output;
  files.bestTree = dir.Read("out.best.tre");
  files.phylipTree = dir.Read("out.best.tre.phy");
  files.treeLog = dir.Read("out.treelog00.log");
  return files;
}

// 1261 patterns, three blocks; the search, its final model rounds and the tree log all go
// through the threaded kernels.
TEST(ThreadCount, GivesByteIdenticalResultFilesForASeed) {
  const RunFiles one = RunWithThreads(1);
  ASSERT_NE(one.bestTree.find("tree best = "), std::string::npos) << one.output;
  for (int threads : {2, 3, 4, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const RunFiles many = RunWithThreads(threads);
    EXPECT_EQ(many.bestTree, one.bestTree);
    EXPECT_EQ(many.phylipTree, one.phylipTree);
    EXPECT_EQ(many.treeLog, one.treeLog);
  }
}

}  // namespace
