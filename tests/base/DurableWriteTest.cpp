#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/DurableWrite.h"
#include "base/Files.h"
#include "support/RunProgram.h"

namespace {

TEST(DurableWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
  ScratchDir dir;
  WriteFailure failure;
  ASSERT_TRUE(WriteDurably(dir.File("out"), "first\n", failure));
  ASSERT_TRUE(WriteDurably(dir.File("out"), "second\n", failure));
  EXPECT_EQ(dir.Read("out"), "second\n");
  EXPECT_FALSE(FileExists(TemporaryName(dir.File("out"))));
  // An empty text still makes (and empties) the file.
  ASSERT_TRUE(WriteDurably(dir.File("out"), "", failure));
  EXPECT_TRUE(FileExists(dir.File("out")));
  EXPECT_EQ(dir.Read("out"), "");
}

// A failing step names itself, keeps what was there and removes the temporary (a write that
// fails half way is the fault tests' full disk).
TEST(DurableWrite, AFailedStepKeepsTheOldFileAndRemovesTheTemporary) {
  ScratchDir dir;
  WriteFailure failure;
  EXPECT_FALSE(WriteDurably(dir.File("missing/out"), "text", failure));
  EXPECT_EQ(failure.step, WriteFailure::kCreate);
  EXPECT_EQ(failure.error, ENOENT);

  // A folder in the way of the final name: the temporary is written, the rename fails.
  ASSERT_EQ(::mkdir(dir.File("taken").c_str(), 0777), 0);
  dir.Write("taken/inside", "kept");
  EXPECT_FALSE(WriteDurably(dir.File("taken"), "text", failure));
  EXPECT_EQ(failure.step, WriteFailure::kReplace);
  EXPECT_FALSE(FileExists(TemporaryName(dir.File("taken"))));
  EXPECT_EQ(dir.Read("taken/inside"), "kept");
}

}  // namespace
