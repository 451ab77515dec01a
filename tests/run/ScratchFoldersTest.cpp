// The scratch folders of MPI ranks: a later run removes those whose process is gone, and
// nothing else.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run/ScratchFolders.h"

namespace {

namespace fs = std::filesystem;

std::string Host() {
  char name[256] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

// The number of a process that has ended: a child that exits at once, waited for.
pid_t EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ScratchFolders, OnlyThoseOfEndedProcessesOnThisMachineAreRemoved) {
  char made[] = "/tmp/ormel-scratch-test-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path parent(made);
  const std::string host = Host();
  const std::string dead = std::to_string(EndedProcess());

  // This process's own folder, from the function that makes them, with a file inside.
  const fs::path own = MakeScratchFolder(parent.string());
  EXPECT_EQ(own.parent_path(), parent);
  EXPECT_EQ(own.filename().string().rfind(
                "ormel-rank-" + host + "-" + std::to_string(::getpid()) + "-", 0),
      0u);
  std::ofstream(own / "rank1.screen.log") << "a line\n";

  const fs::path abandoned = parent / ("ormel-rank-" + host + "-" + dead + "-Ab3dE9");
  fs::create_directories(abandoned / "inside");
  std::ofstream(abandoned / "inside" / "rank.pop.check") << "1\n";
  const fs::path kept[] = {
      parent / ("ormel-rank-other" + host + "-" + dead + "-Ab3dE9"),  // another machine's
      parent / ("ormel-rank-" + host + "-" + dead + "-x-Ab3dE9"),     // not a process number
      parent / "ormel-rank-Ab3dE9",                                   // an earlier version's
  };
  for (const fs::path& folder : kept) fs::create_directory(folder);
  // A link named like an abandoned folder, to a folder that must survive.
  const fs::path target = parent / "target";
  fs::create_directory(target);
  const fs::path link = parent / ("ormel-rank-" + host + "-" + dead + "-Lnk0k9");
  fs::create_directory_symlink(target, link);
  // A file named like one.
  const fs::path file = parent / ("ormel-rank-" + host + "-" + dead + "-File00");
  std::ofstream(file) << "x";

  EXPECT_EQ(RemoveAbandonedScratch(parent.string()), 1);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(own / "rank1.screen.log"));
  for (const fs::path& folder : kept) EXPECT_TRUE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(RemoveAbandonedScratch(parent.string()), 0);
  fs::remove_all(parent);
}

}  // namespace
