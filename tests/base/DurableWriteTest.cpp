#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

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

// A stop after rename k of a set stands for a kill there; the exception unwinds the writer
// as the kill would end it, without any of its later steps.
struct Stopped {};
size_t stopAfterRename = 0;
void StopAfterRename(size_t made) {
  if (made == stopAfterRename) throw Stopped{};
}

std::vector<PendingFile> SetOf(const ScratchDir& dir, const std::string& text) {
  return {{dir.File("a"), text}, {dir.File("b"), text}, {dir.File("c"), text}};
}

TEST(FileSet, AStopBetweenTwoRenamesIsCompletedByTheNextReaderOrWriter) {
  for (size_t stop = 1; stop <= 3; ++stop) {
    SCOPED_TRACE(stop);
    ScratchDir dir;
    const std::string mark = dir.File("x.commit");
    SetFailure failure;
    ASSERT_TRUE(ReplaceFileSet(mark, SetOf(dir, "old"), {}, failure));
    EXPECT_FALSE(FileExists(mark));
    dir.Write("gone", "of the old set");

    stopAfterRename = stop;
    afterFileSetRename = StopAfterRename;
    EXPECT_THROW(ReplaceFileSet(mark, SetOf(dir, "new"), {dir.File("gone")}, failure), Stopped);
    afterFileSetRename = nullptr;
    // The moment the fault was: the first file of the new set beside the rest of the old one.
    EXPECT_EQ(dir.Read("a"), "new");
    EXPECT_EQ(dir.Read("c"), stop == 3 ? "new" : "old");
    ASSERT_TRUE(FileExists(mark));

    if (stop == 2) {
      // A writer finishes the stopped set before its own: its temporaries are never taken
      // for that set's.
      ASSERT_TRUE(ReplaceFileSet(mark, {{dir.File("a"), "third"}}, {}, failure));
      EXPECT_EQ(dir.Read("a"), "third");
      EXPECT_EQ(dir.Read("b"), "new");
    } else {
      ASSERT_TRUE(FinishFileSet(mark, failure));
      EXPECT_EQ(dir.Read("a"), "new");
      EXPECT_EQ(dir.Read("b"), "new");
    }
    EXPECT_EQ(dir.Read("c"), "new");
    EXPECT_FALSE(FileExists(dir.File("gone")));
    EXPECT_FALSE(FileExists(mark));
    for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(FileExists(TemporaryName(dir.File(name))));
    EXPECT_TRUE(FinishFileSet(mark, failure));  // nothing left to do
  }
}

TEST(FileSet, AFailureBeforeTheCommitKeepsTheOldSetAndADamagedMarkIsRefused) {
  ScratchDir dir;
  const std::string mark = dir.File("x.commit");
  SetFailure failure;
  ASSERT_TRUE(ReplaceFileSet(mark, SetOf(dir, "old"), {}, failure));
  ASSERT_EQ(::mkdir(TemporaryName(dir.File("b")).c_str(), 0777), 0);
  EXPECT_FALSE(ReplaceFileSet(mark, SetOf(dir, "new"), {}, failure));
  EXPECT_EQ(failure.step, WriteFailure::kCreate);
  EXPECT_EQ(failure.path, TemporaryName(dir.File("b")));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(dir.Read(name), "old") << name;
  EXPECT_FALSE(FileExists(TemporaryName(dir.File("a"))));
  EXPECT_FALSE(FileExists(mark));

  dir.Write("x.commit", "something else\n");
  EXPECT_FALSE(FinishFileSet(mark, failure));
  EXPECT_EQ(failure.path, mark);
  EXPECT_TRUE(FileExists(mark));
}

}  // namespace
