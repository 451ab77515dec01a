// Bad inputs as a user hands them to the program: every reader a user's file reaches, through
// the real executable. Each case must end in its message inside the error frame with exit
// code 1, and leave no result file, no partial compressed copy and no temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/SearchSupport.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// File contents that stand for "make a directory of this name instead" and "remove it".
const std::string kFolder = "<folder>";
// A whole content equal to a marker triggers it, so no case can use that text as real file data.
// The markers stand above the tables because the tables' initialisers copy them, and within one
// source file such objects are built in order of definition.
const std::string kAbsent = "<absent>";

// The outputs of one good short search with checkpoints, made once: the checkpoint files a
// restart case spoils, and the compressed copy every case that got past the data compares with.
struct GoodRun {
  std::string comp, adap, pop, swaps;
};
// Declared ahead because the test body calls it while its definition follows the tables.
const GoodRun& Good();

// Setting changes: a key of either section with its new value, or with null to remove it.
using Changes = std::vector<std::pair<std::string, const char*>>;

// One change list serves both sections: each call takes the keys its own section already has and
// passes over the rest. A key that neither section holds is therefore dropped without a word, and
// the case would run on unchanged settings, so a new row must name a key present in one of them.
Entries Apply(Entries entries, const Changes& changes) {
  for (const auto& [key, value] : changes) {
    bool present = false;
    for (const auto& entry : entries) present = present || entry.first == key;
    if (!present) continue;
    // A null value removes the key. The next change is looked up in the updated entries, so a key
    // removed earlier in the list is not brought back by a later change.
    entries = value ? With(entries, key, value) : Without(entries, {key});
  }
  return entries;
}

// The settings of every case: the small search with checkpoints, a starting file and a
// constraint file only where a case names them.
Entries General() { return With(kSearchGeneral, "writecheckpoints", "1"); }
// The good run uses General() and Master() as they stand, and each case starts from the same two.
// A restart case therefore differs from the run that wrote its checkpoint only by its own changes
// and files.
Entries Master() { return With(kSearchMaster, "stopgen", "20"); }

// One row of a table below, and the parameter of one test. Settings are changed first, then the
// checkpoint is placed if asked for, then the row's files are written, and only then does the
// program run.
struct BadInput {
  // Becomes the end of the test's name, so it must be letters, digits or underscores, and unique
  // within its table.
  const char* name;
  Changes changes;
  // Files written after the alignment and the settings; a case may replace either.
  std::function<Files(const GoodRun&)> files;
  // Matched from the opening of the frame to its closing blank line, so nothing may be left off
  // either end. SequentialWithAnUnknownLetter begins with its own "ERROR: ", which the output then
  // shows twice, and ModelValueNotANumber keeps its final newline.
  std::string message;  // the whole text inside the error frame
  // Places the files only; the row must also set the restart key. NoCheckpoint sets the key
  // without this flag, which is how it reaches the message for a missing file.
  bool restart = false;  // the good checkpoint is in place before `files` are written
};

// For rows whose files do not depend on the good run. The list is captured by copy because the
// function is called long after the arguments that built the row are gone.
std::function<Files(const GoodRun&)> Just(Files files) {
  return [files](const GoodRun&) { return files; };
}

// Keeps the leading part, rounded down to a whole byte: half of a 433-byte schedule is 216.5, so
// 216 bytes remain, the number ScheduleCutOff expects in its message.
std::string Cut(const std::string& text, double fraction) {
  return text.substr(0, static_cast<size_t>(static_cast<double>(text.size()) * fraction));
}

// The alignment with its first `rows` rows of sequence, as a Nexus file that still claims 8.
std::string NexusRows(int rows) {
  // Runs while kData is being initialised, before any test starts, so the alignment must be
  // readable from program start.
  const std::string whole = ReadFile(TEST_DATA_DIR "/search/primates8.nex");
  // The 7 is the length of "matrix\n", which puts `at` on the first character of the first row.
  size_t at = whole.find("matrix\n") + 7;
  // Each step moves past one newline, so after 6 steps `at` is the start of the seventh line.
  // There must be at least `rows` newlines left: a failed find gives npos, and npos + 1 wraps to
  // 0.
  for (int r = 0; r < rows; ++r) at = whole.find('\n', at) + 1;
  // Closing the block leaves the missing rows as the defect, unlike NexusCutOffInARow, where the
  // text just stops.
  return whole.substr(0, at) + ";\nend;\n";
}

const std::string kPrimates =
    "Tarsius_syrichta,Lemur_catta,Homo_sapiens,Pan,Gorilla,Pongo,Hylobates,Macaca_fuscata";

// Adds the outer parentheses and the semicolon, so "1,2,(3,4)" becomes "(1,2,(3,4));". TreeCutOff
// spells out its text instead, since this would close it.
std::string Tree(const std::string& inner) { return "(" + inner + ");\n"; }

// GoogleTest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const BadInput& c, std::ostream* out) { *out << c.name; }

std::string Missing(const std::string& name) {
  return "Could not find checkpoint file " + name +
         "!\nEither the previous run was not writing checkpoints (checkpoint = 0),\nthe file "
         "was moved/deleted or the ofprefix setting\nin the config file was changed.";
}

// Holds no state: each test builds its own directory, and the cases share nothing but the strings
// of the good run.
class EndToEnd : public ::testing::TestWithParam<BadInput> {};

TEST_P(EndToEnd, EndsWithItsMessageAndLeavesNothingHalfWritten) {
  const BadInput& c = GetParam();
  SearchDir dir(Apply(General(), c.changes), Apply(Master(), c.changes));
  const GoodRun& good = Good();
  // Must come before the loop below, so that a row can overwrite or remove one checkpoint file
  // while the other two stay good.
  if (c.restart) {
    dir.Write("out.adap.check", good.adap);
    dir.Write("out.pop.check", good.pop);
    dir.Write("out.swaps.check", good.swaps);
  }
  for (const auto& [name, content] : c.files(good)) {
    // mkdir fails on a name already taken, so the old file goes first. For kAbsent this removal is
    // the whole job; a name that does not exist is no error.
    std::filesystem::remove(dir.File(name));
    if (content == kFolder)
      ASSERT_EQ(mkdir(dir.File(name).c_str(), 0755), 0);
    else if (content != kAbsent)
      dir.Write(name, content);
  }
  // Taken after the row's files are in place and before the run, so spoilt inputs and checkpoints
  // must survive unchanged too. Folders are left out, having no content to compare.
  std::vector<std::pair<std::string, std::string>> before;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    if (entry.is_regular_file())
      before.emplace_back(entry.path().filename().string(), ReadFile(entry.path().string()));

  std::string output;
  // An expectation, not an assertion, so the message and the leftover files are still checked when
  // the exit code is wrong.
  EXPECT_EQ(dir.Run(output), 1) << output;
  const std::string framed = "\nERROR: " + c.message + "\n\n";
  EXPECT_NE(output.find(framed), std::string::npos) << output;
  // The console and the screen log never differ, failures included.
  for (const char* log : {"out.screen.log", "out.restart1.screen.log"})
    if (std::filesystem::exists(dir.File(log))) {
      // A log is checked only where it exists, so a run that ended before opening one passes this
      // step.
      EXPECT_NE(dir.Read(log).find(framed), std::string::npos) << log;
    }

  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    // A match anywhere in the name also covers out.best.tre.phy and the restart's
    // out.restart1.best.tre, so a row must not supply a file with such a name.
    EXPECT_EQ(name.find(".best.tre"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    // A compressed copy is all or nothing: the same as a good run makes from the same data.
    if (name == "primates8.nex.comp") {
      // Having no copy is fine. A row that put a different but valid alignment under this name
      // would fail here, because the comparison is with the good run's data.
      EXPECT_EQ(dir.Read(name), good.comp);
    }
  }
  // Every file the user gave, and every checkpoint of the earlier run, is as it was.
  for (const auto& [name, content] : before) EXPECT_EQ(dir.Read(name), content) << name;
}

// The line numbers in the messages count lines of ormel.conf. MisspelledKey writes a three-line
// file with the bad key last; WordForANumber uses the generated file, so an entry added ahead of
// nindivs moves its 27.
const BadInput kSettings[] = {
    {"NoDataFileName", {{"datafname", nullptr}}, Just({}),
        "No data file: give datafname in the [general] section of ormel.conf, or the alignment "
        "with -s FILE"},
    {"MisspelledKey", {},
        Just({{"ormel.conf", "[general]\ndatafname = primates8.nex\ninferinternalstateprob = 1\n"}}),
        "Unknown setting \"inferinternalstateprob\" (did you mean \"inferinternalstateprobs\"?) "
        "(line 3 of ormel.conf)"},
    {"SettingsFileIsAFolder", {}, Just({{"ormel.conf", kFolder}}), "error opening file \"ormel.conf\"."},
    {"BinarySettings", {}, Just({{"ormel.conf", std::string("\x7f" "ELF\x02\x01\x00\x00", 8)}}),
        "No data file: give datafname in the [general] section of ormel.conf, or the alignment "
        "with -s FILE"},
    {"WordForANumber", {{"nindivs", "four"}}, Just({}),
        "nindivs = four is not a whole number (line 27 of ormel.conf)"},
    {"UnknownRateMatrix", {{"ratematrix", "7rate"}}, Just({}), "Unknown setting for ratematrix: 7rate"},
    {"TooManyRateCategories", {{"numratecats", "99"}}, Just({}), "20 is the maximum value for numratecats."},
    {"BootstrapRestart", {{"bootstrapreps", "2"}, {"restart", "1"}}, Just({}),
        "Restarting of bootstrap runs is not supported.\nYou should simply start a new bootstrap "
        "run and\ncombine all trees obtained into one bootstrap sample."},
};

const BadInput kData[] = {
    {"NoDataFile", {{"datafname", "nothere.nex"}}, Just({}), "data file not found: nothere.nex!"},
    {"DataFileIsAFolder", {}, Just({{"primates8.nex", kFolder}}),
        "could not read data file primates8.nex!"},
    {"EmptyDataFile", {}, Just({{"primates8.nex", ""}}), "The data file primates8.nex is empty!"},
    {"NexusWithFewerRowsThanTaxa", {}, Just({{"primates8.nex", NexusRows(6)}}),
        "The data file is too short for the 8 taxa and 400 characters it declares!"},
    {"NexusCutOffInARow", {},
        [](const GoodRun&) {
          return Files{{"primates8.nex", Cut(ReadFile(TEST_DATA_DIR "/search/primates8.nex"), 0.5)}};
        },
        "The data file is too short for the 8 taxa and 400 characters it declares!"},
    {"SequentialWithAnUnknownLetter", {{"datafname", "data.phy"}},
        Just({{"data.phy", "4 5\na ACGTA\nb ACGTA\nc ACJTA\nd ACGTT\n"}}),
        "ERROR: Unknown character!\nThe character 'J' at column 3 of taxon 3 (c), line 4 of data "
        "file data.phy, is not a base, an ambiguity code, a gap or a missing-data mark."},
    {"SequentialWithTwoTaxa", {{"datafname", "data.phy"}}, Just({{"data.phy", "2 5\na ACGTA\nb ACGTT\n"}}),
        "A tree needs at least 3 taxa; the data matrix has 2."},
    {"CompressedCopyCutOff", {{"datafname", "data.comp"}},
        [](const GoodRun& good) { return Files{{"data.comp", Cut(good.comp, 0.5)}}; },
        "The data file is too short for the 8 taxa and 159 characters it declares!"},
};

// Trees name taxa in full or by number from 1 to 8. "Macaca" is only the beginning of
// Macaca_fuscata and must be refused; in "1,2,(3,4),5,6,7,(8,3)" the second 3 is the repeat.
const BadInput kStartingConditions[] = {
    {"StartingFileMissing", {{"streefname", "start.tre"}}, Just({}),
        "starting model/tree file \"start.tre\" does not exist!"},
    {"TreeMissingATaxon", {{"streefname", "start.tre"}},
        Just({{"start.tre", Tree("Tarsius_syrichta,Lemur_catta,(Homo_sapiens,Pan),Gorilla,Pongo,Hylobates")}}),
        "Taxon 8 (\"Macaca_fuscata\") is missing from the tree description!"},
    {"TreeWithAnUnknownName", {{"streefname", "start.tre"}},
        Just({{"start.tre", Tree("Tarsius_syrichta,Lemur_catta,(Homo_sapiens,Pan),Gorilla,Pongo,Hylobates,Macaca")}}),
        "Unknown taxon \"Macaca\" encountered in tree description!"},
    {"TreeWithATaxonTwice", {{"streefname", "start.tre"}}, Just({{"start.tre", Tree("1,2,(3,4),5,6,7,(8,3)")}}),
        "Taxon \"3\" appears more than once in the tree description!"},
    {"TreeCutOff", {{"streefname", "start.tre"}}, Just({{"start.tre", "(1,2,(3,4),5,6,(7,8\n"}}),
        "The tree description ends before all of its parentheses are closed: \"(1,2,(3,4),5,6,(7,8\""},
    {"TreeForMoreTaxa", {{"streefname", "start.tre"}}, Just({{"start.tre", Tree("1,2,(3,4),5,6,7,(8,9)")}}),
        "Taxon number 9 in the tree description is out of range (1 to 8)!"},
    {"ModelValueNotANumber", {{"streefname", "start.tre"}}, Just({{"start.tre", "r 1 2 x 1 2\n"}}),
        "Problem reading rate matrix parameters in file start.tre!\nExamine file and check manual for "
        "format.\n"},
    {"StartingFileIsAFolder", {{"streefname", "start.tre"}}, Just({{"start.tre", kFolder}}),
        "starting model/tree file \"start.tre\" could not be opened!"},
};

// The length in the message includes the sign: "+**...." has 7 characters where 8 taxa need 9. The
// incompatible pair groups taxa 1 and 2, then 1 and 3; the groups overlap without one containing
// the other, so no tree can have both.
const BadInput kConstraints[] = {
    {"ConstraintFileMissing", {{"constraintfile", "c.txt"}}, Just({}),
        "Could not open constraint file c.txt!"},
    {"ConstraintFileIsAFolder", {{"constraintfile", "c.txt"}}, Just({{"c.txt", kFolder}}),
        "Could not read constraint file c.txt!"},
    {"ConstraintForFewerTaxa", {{"constraintfile", "c.txt"}}, Just({{"c.txt", "+**....\n"}}),
        "constraint # 0 does not have the correct number of characters!\n(has 7) constraint strings "
        "must start with \n'+' (positive constraint) or '-' (negative constraint)\nfollowed by "
        "either a ...*** type specification\nor a constraint in newick format"},
    {"IncompatibleConstraints", {{"constraintfile", "c.txt"}},
        Just({{"c.txt", "+**......\n+*.*.....\n"}}), "constraints are not compatible with one another!"},
    {"ConstraintNamingAnUnknownTaxon", {{"constraintfile", "c.txt"}},
        Just({{"c.txt", "+" + Tree("(Tarsius_syrichta,Lemur),Homo_sapiens,Pan,Gorilla,Pongo,Hylobates,Macaca_fuscata")}}),
        "Unknown taxon \"Lemur\" encountered in tree description!"},
};

// Expected numbers come from the good run's settings and data: 2 stored intervals, 4 individuals,
// 8 taxa. Changing those in the shared search settings means changing these texts. "**------*" has
// 9 marks, one more than the data have taxa.
const BadInput kCheckpoints[] = {
    {"NoCheckpoint", {{"restart", "1"}}, Just({}),
        Missing("out.adap.check")},
    {"PopulationFileMissing", {{"restart", "1"}}, Just({{"out.pop.check", kAbsent}}), Missing("out.pop.check"), true},
    {"ScheduleCutOff", {{"restart", "1"}},
        [](const GoodRun& good) { return Files{{"out.adap.check", Cut(good.adap, 0.5)}}; },
        "Checkpoint file out.adap.check is damaged or incomplete: it holds 216 bytes where 433 are "
        "expected.\nIt cannot be used to restart the run.",
        true},
    {"ScheduleForOtherIntervals", {{"restart", "1"}, {"intervalstostore", "3"}}, Just({}),
        "Checkpoint file out.adap.check does not match this run: it was written with "
        "intervalstostore = 2, the settings give 3.\nRestart with the data and settings of the run "
        "that wrote it.",
        true},
    {"PopulationCutOffInALine", {{"restart", "1"}},
        [](const GoodRun& good) { return Files{{"out.pop.check", Cut(good.pop, 0.7)}}; },
        "Checkpoint file out.pop.check is damaged or incomplete: its last line is incomplete.\nIt "
        "cannot be used to restart the run.",
        true},
    {"PopulationEmpty", {{"restart", "1"}}, Just({{"out.pop.check", ""}}),
        "Checkpoint file out.pop.check is damaged or incomplete: its first line must hold five "
        "whole numbers separated by tabs.\nIt cannot be used to restart the run.",
        true},
    {"PopulationForMoreIndividuals", {{"restart", "1"}, {"nindivs", "5"}}, Just({}),
        "Checkpoint file out.pop.check does not match this run: it holds 4 individuals, but "
        "nindivs is 5.\nRestart with the data and settings of the run that wrote it.",
        true},
    {"PopulationTreeSpoilt", {{"restart", "1"}},
        [](const GoodRun& good) {
          std::string pop = good.pop;
          // The last parenthesis belongs to the last tree, individual 3 when four are counted from
          // 0. Swapping one byte keeps the length and the line ends, so the file still looks
          // complete and the fault shows when that tree is read.
          pop[pop.rfind('(') ] = '[';
          return Files{{"out.pop.check", pop}};
        },
        "Checkpoint file out.pop.check does not match this run: individual 3 cannot be read: "
        "Unexpected character '[' after taxon \"9\" in the tree description!.\nRestart with the "
        "data and settings of the run that wrote it.",
        true},
    {"SwapsMissing", {{"restart", "1"}}, Just({{"out.swaps.check", kAbsent}}), Missing("out.swaps.check"), true},
    {"SwapsForOtherTaxa", {{"restart", "1"}}, Just({{"out.swaps.check", "**------*\t1\t2\t3\t1\n"}}),
        "Checkpoint file out.swaps.check does not match this run: record 1 is for 9 taxa, the data "
        "have 8.\nRestart with the data and settings of the run that wrote it.",
        true},
    {"SwapsCutOffInARecord", {{"restart", "1"}},
        Just({{"out.swaps.check", "**------\t1\t2\t3\t1\n*-*-----\t1\t2"}}),
        "Checkpoint file out.swaps.check is damaged or incomplete: its last line is incomplete.\nIt "
        "cannot be used to restart the run.",
        true},
};

const GoodRun& Good() {
  // The first test to call this pays for the run; later calls return the same strings.
  static const GoodRun run = [] {
    SearchDir dir(General(), Master());
    std::string output;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and the lambda goes on. It is charged to the test that called first.
    if (dir.Run(output) != 0) ADD_FAILURE() << output;
    // The order must follow the fields of GoodRun: the four are plain strings, so a swapped pair
    // would still compile.
    return GoodRun{dir.Read("primates8.nex.comp"), dir.Read("out.adap.check"),
        dir.Read("out.pop.check"), dir.Read("out.swaps.check")};
  }();
  return run;
}

// Without this the tests would be numbered, not named after their rows.
auto Name = [](const auto& row) { return std::string(row.param.name); };
// A table runs only through a line like these, so a new table needs its own.
INSTANTIATE_TEST_SUITE_P(Settings, EndToEnd, ::testing::ValuesIn(kSettings), Name);
INSTANTIATE_TEST_SUITE_P(Data, EndToEnd, ::testing::ValuesIn(kData), Name);
INSTANTIATE_TEST_SUITE_P(StartingConditions, EndToEnd, ::testing::ValuesIn(kStartingConditions), Name);
INSTANTIATE_TEST_SUITE_P(Constraints, EndToEnd, ::testing::ValuesIn(kConstraints), Name);
INSTANTIATE_TEST_SUITE_P(Checkpoints, EndToEnd, ::testing::ValuesIn(kCheckpoints), Name);

}  // namespace
