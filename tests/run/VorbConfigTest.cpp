/*
 * Checks how the text of a settings file and command-line pairs become the fields of a VorbConfig,
 * and the exact message each refused setting ends in. ReadText carries the reading for nearly all
 * of it: an accepted read compares equal to "", a refused one to its message. The good settings
 * are kGeneral and kMaster, altered by With and Without and turned into text by Render, so a value
 * changed in those shared entries must be changed in the expectations here too. Defaults are
 * checked separately for a file that leaves keys out and for a command line without a file,
 * because they differ. Refused settings stand in two tables, one of BadCase rows and one inside
 * the model-selection test.
 */
#include "run/VorbConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ErrorException.h"
#include "support/RunProgram.h"
#include "support/Settings.h"

namespace {

// Reads `text` as the settings file ormel.conf, then the command line's `overrides`; returns
// the error message (the scratch folder left out of file names), or "" when it was accepted.
std::string ReadText(const std::string& text, VorbConfig& config,
    const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
  ScratchDir dir;
  dir.Write("ormel.conf", text);
  // Only an ErrorException is turned into text. An exception of another type leaves the function
  // and fails the calling test instead of passing for a message.
  try {
    VorbConfig::ReadSettings(config, SettingsSources{dir.File("ormel.conf"), overrides});
    return "";
  } catch (const ErrorException& e) {
    std::string message = e.Message();
    const std::string folder = dir.Path() + "/";
    // Erases each occurrence, since a message may name the file more than once. The search starts
    // again from the front after each erasure and ends when nothing is found.
    for (size_t at; (at = message.find(folder)) != std::string::npos;) message.erase(at, folder.size());
    return message;
  }
}

TEST(VorbConfig, EveryKeyOfBothSectionsReachesItsField) {
  VorbConfig c;
  // ASSERT rather than EXPECT, because the fields mean nothing after a refused read; the
  // comparison with "" also prints the message if there was one.
  ASSERT_EQ(ReadText(Render(kGeneral, kMaster), c), "");
  EXPECT_EQ(c.logevery, 11);
  EXPECT_EQ(c.saveevery, 101);
  EXPECT_DOUBLE_EQ(c.megsclamemory, 123.5);
  // Records that the key was present, which the value alone cannot tell from a default.
  EXPECT_TRUE(c.megsclamemoryGiven);
  // A value below zero is stored as it was read. It causes no error here because megsclamemory is
  // given as well; the row nonPositiveAvailableMemoryAlone shows a value of 0 refused without it.
  EXPECT_DOUBLE_EQ(c.availablememory, -2);
  EXPECT_EQ(c.datafname, "data.nex");
  EXPECT_EQ(c.ofprefix, "out");
  EXPECT_EQ(c.streefname, "random");
  EXPECT_EQ(c.constraintfile, "c.txt");
  EXPECT_EQ(c.randseed, 77);
  EXPECT_TRUE(c.refinestart);
  EXPECT_TRUE(c.outputeachbettertopology);
  EXPECT_TRUE(c.enforcetermconditions);
  EXPECT_EQ(c.genthreshfortopoterm, 500);
  EXPECT_DOUBLE_EQ(c.scorethreshforterm, 0.2);
  EXPECT_DOUBLE_EQ(c.significanttopochange, 0.02);
  EXPECT_TRUE(c.outputmostlyuselessfiles);
  EXPECT_TRUE(c.outputphyliptree);
  EXPECT_TRUE(c.restart);
  EXPECT_TRUE(c.writecheckpoints);
  EXPECT_EQ(c.ratehetmodel, "flex");
  EXPECT_EQ(c.numratecats, 6);
  EXPECT_EQ(c.statefrequencies, "empirical");
  EXPECT_EQ(c.ratematrix, "2rate");
  EXPECT_EQ(c.invariantsites, "none");
  EXPECT_EQ(c.nindivs, 5);
  EXPECT_EQ(c.holdover, 2);
  EXPECT_DOUBLE_EQ(c.selectionintensity, 0.6);
  EXPECT_DOUBLE_EQ(c.holdoverpenalty, 0.1);
  EXPECT_EQ(c.stopgen, 1000);
  EXPECT_EQ(c.stoptime, 3600);
  EXPECT_DOUBLE_EQ(c.startoptprec, 0.6);
  EXPECT_DOUBLE_EQ(c.minoptprec, 0.02);
  EXPECT_EQ(c.numberofprecreductions, 8);
  EXPECT_DOUBLE_EQ(c.precreductionfactor, 0.03);
  EXPECT_DOUBLE_EQ(c.topoweight, 1.5);
  EXPECT_DOUBLE_EQ(c.modweight, 0.06);
  EXPECT_DOUBLE_EQ(c.brlenweight, 0.3);
  EXPECT_DOUBLE_EQ(c.randnniweight, 0.2);
  EXPECT_DOUBLE_EQ(c.randsprweight, 0.4);
  EXPECT_DOUBLE_EQ(c.limsprweight, 0.7);
  EXPECT_DOUBLE_EQ(c.uniqueswapbias, 0.15);
  EXPECT_DOUBLE_EQ(c.distanceswapbias, 0.9);
  EXPECT_DOUBLE_EQ(c.treerejectionthreshold, 50);
  EXPECT_EQ(c.bootstrapreps, 3);
  EXPECT_TRUE(c.inferinternalstateprobs);
  EXPECT_EQ(c.gammashapebrlen, 900);
  EXPECT_EQ(c.gammashapemodel, 800);
  EXPECT_EQ(c.limsprrange, 7);
  EXPECT_EQ(c.intervallength, 90);
  EXPECT_EQ(c.intervalstostore, 4);
  EXPECT_DOUBLE_EQ(c.meanbrlenmuts, 4.5);
  EXPECT_EQ(c.searchreps, 2);
  EXPECT_EQ(c.searchtime, 30);
  EXPECT_EQ(c.numthreads, 3);
  EXPECT_DOUBLE_EQ(c.finaloptprec, 0.002);
  // The default is true, so false here shows that the key was really read.
  EXPECT_FALSE(c.finalmodelopt);
}

TEST(VorbConfig, OptionalKeysKeepTheirDefaults) {
  // Takes out optional keys only. megsclamemory stays in, and the budget checked at the end of
  // this test depends on it.
  const Entries general = Without(kGeneral, {"availablememory", "constraintfile",
      "significanttopochange", "outputmostlyuselessfiles", "outputphyliptree", "restart",
      "writecheckpoints", "ratehetmodel", "numratecats", "statefrequencies", "ratematrix",
      "invariantsites", "numthreads"});
  // numberofprecreductions goes but precreductionfactor stays, which decides the -1 expected
  // below.
  const Entries master = Without(kMaster, {"numberofprecreductions", "uniqueswapbias",
      "distanceswapbias", "treerejectionthreshold", "bootstrapreps", "inferinternalstateprobs",
      "searchreps", "searchtime", "finaloptprec", "finalmodelopt"});
  VorbConfig c;
  ASSERT_EQ(ReadText(Render(general, master), c), "");
  EXPECT_EQ(c.numratecats, 4);
  EXPECT_EQ(c.ratehetmodel, "gamma");
  EXPECT_EQ(c.statefrequencies, "estimate");
  EXPECT_EQ(c.ratematrix, "6rate");
  EXPECT_EQ(c.invariantsites, "estimate");
  EXPECT_EQ(c.bootstrapreps, 0);
  EXPECT_EQ(c.searchreps, 1);
  // Zero is a setting of its own in both of these: no time budget for searchtime, and for
  // numthreads a count chosen from the cores and the data.
  EXPECT_EQ(c.searchtime, 0);
  EXPECT_EQ(c.numthreads, 0);
  EXPECT_FALSE(c.inferinternalstateprobs);
  EXPECT_TRUE(c.outputphyliptree);  // the best tree in plain Newick, which every peer reads
  EXPECT_FALSE(c.restart);
  EXPECT_EQ(c.constraintfile, "");
  EXPECT_DOUBLE_EQ(c.significanttopochange, 0.01);
  EXPECT_DOUBLE_EQ(c.uniqueswapbias, 1.0);
  EXPECT_DOUBLE_EQ(c.distanceswapbias, 1.0);
  EXPECT_DOUBLE_EQ(c.treerejectionthreshold, 100.0);
  EXPECT_EQ(c.numberofprecreductions, -1);  // only precreductionfactor was given
  EXPECT_DOUBLE_EQ(c.finaloptprec, 1e-4);
  EXPECT_TRUE(c.finalmodelopt);
  // With availablememory left out, megsclamemory is the budget as it stands, without the factor of
  // 0.8 that availablememory gets.
  EXPECT_DOUBLE_EQ(c.MemoryBudgetMegabytes(), 123.5);
}

TEST(VorbConfig, AvailableMemoryTakesPrecedence) {
  VorbConfig c;
  // megsclamemory is taken out, so the budget can come only from availablememory.
  ASSERT_EQ(ReadText(Render(With(Without(kGeneral, {"megsclamemory"}), "availablememory", "4000"), kMaster), c), "");
  // The budget is 0.8 of the available memory: 0.8 * 4000 = 3200.
  EXPECT_DOUBLE_EQ(c.MemoryBudgetMegabytes(), 3200.0);
}

// One settings text that must be refused, with the whole message expected for it.
struct BadCase {
  // Becomes the last part of the test's name through the function at the end of the table, so it
  // must be unique among the rows and hold only letters, digits and underscores, as GoogleTest
  // demands.
  const char* name;
  // Held as a string of its own because rows are built before the test bodies run; a pointer into
  // a temporary text from Render would be dangling by then.
  std::string text;
  const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadCase.
// Without it a failure would show the bytes of the struct instead of the row's name.
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }
class VorbConfigErrors : public ::testing::TestWithParam<BadCase> {};

// Compares the full text, including line number and suggestion, so rewording a message means
// changing its row. A text that is accepted gives "" and fails, as no row expects an empty
// message.
TEST_P(VorbConfigErrors, FirstProblemInFileOrderIsReported) {
  VorbConfig c;
  EXPECT_EQ(ReadText(GetParam().text, c), GetParam().message);
}

// Expected when availablememory = 0 stands without megsclamemory. Leaving out both keys is no
// error: LeftOutKeysTakeTheirDocumentedDefaults gets a default budget.
const char* kMemoryPair =
    "Error: either \"megsclamemory\" or \"availablememory\" must be specified in conf!";

INSTANTIATE_TEST_SUITE_P(Cases, VorbConfigErrors,
    ::testing::Values(
        BadCase{"unknownKeyWithSuggestion", "[general]\ndatafname = a.nex\n[master]\nbootstraprep = 5\n",
            "Unknown setting \"bootstraprep\" (did you mean \"bootstrapreps\"?) (line 4 of "
            "ormel.conf)"},
        BadCase{"unknownKeyFarFromAny", "[general]\ndatafname = a.nex\ncolour = red\n",
            "Unknown setting \"colour\" (line 3 of ormel.conf)"},
        BadCase{"keyInTheOtherSection", "[general]\ndatafname = a.nex\nsearchreps = 3\n",
            "The setting \"searchreps\" belongs in [master], not in [general] (line 3 of ormel.conf)"},
        BadCase{"unknownSection", "[general]\ndatafname = a.nex\n[mastr]\nnindivs = 4\n",
            "ormel.conf: unknown section [mastr]: the sections are [general] and [master]"},
        BadCase{"noSectionAtAll", "datafname = a.nex\n",
            "ormel.conf: the settings stand outside a section: put them under [general] and [master]"},
        BadCase{"repeatedSection", "[general]\ndatafname = a.nex\n[master]\n[General]\nlogevery = 3\n",
            "ormel.conf line 4: a section of this name came before: give each section once"},
        BadCase{"badBoolean", "[general]\ndatafname = a.nex\nrefinestart = maybe\n",
            "refinestart = maybe is not a switch: give true, false, yes, no, 1 or 0 (line 3 of "
            "ormel.conf)"},
        BadCase{"twoIsNoBoolean", "[general]\ndatafname = a.nex\nrestart = 2\n",
            "restart = 2 is not a switch: give true, false, yes, no, 1 or 0 (line 3 of ormel.conf)"},
        BadCase{"numberWithLetters", "[master]\nstopgen = 12abc\n[general]\ndatafname = a.nex\n",
            "stopgen = 12abc is not a whole number (line 2 of ormel.conf)"},
        BadCase{"noDataFile", "[master]\nnindivs = 4\n",
            "No data file: give datafname in the [general] section of ormel.conf, or the alignment "
            "with -s FILE"},
        BadCase{"nonPositiveAvailableMemoryAlone",
            Render(With(Without(kGeneral, {"megsclamemory"}), "availablememory", "0"), kMaster), kMemoryPair},
        BadCase{"seedOutsideGenerator", Render(With(kGeneral, "randseed", "2147483647"), kMaster),
            "randseed = 2147483647 is out of range: give a seed from 1 to 2147483646, or a value "
            "below 1 to take the seed from the clock"},
        BadCase{"zeroBrlenShape", Render(kGeneral, With(kMaster, "gammashapebrlen", "0")),
            "gammashapebrlen must be greater than 0 (it is 0)"},
        BadCase{"negativeModelShape", Render(kGeneral, With(kMaster, "gammashapemodel", "-3")),
            "gammashapemodel must be greater than 0 (it is -3)"},
        BadCase{"noSearchReplicate", Render(kGeneral, With(kMaster, "searchreps", "0")),
            "searchreps = 0 is out of range: give a number of search replicates of 1 or more"},
        BadCase{"negativeSearchTime", Render(kGeneral, With(kMaster, "searchtime", "-5")),
            "searchtime = -5 is out of range: give 0 (no time budget) or a number of seconds "
            "above 0"},
        BadCase{"negativeThreadCount", Render(With(kGeneral, "numthreads", "-1"), kMaster),
            "numthreads = -1 is out of range: give 0 to choose from the cores and the data, or a "
            "number of threads from 1 to 256"},
        BadCase{"threadCountBeyondAnyMachine", Render(With(kGeneral, "numthreads", "257"), kMaster),
            "numthreads = 257 is out of range: give 0 to choose from the cores and the data, or a "
            "number of threads from 1 to 256"},
        BadCase{"zeroFinalPrecision", Render(kGeneral, With(kMaster, "finaloptprec", "0")),
            "finaloptprec = 0 is out of range: it must be a finite number greater than 0"},
        BadCase{"negativeFinalPrecision", Render(kGeneral, With(kMaster, "finaloptprec", "-1e-3")),
            "finaloptprec = -0.001 is out of range: it must be a finite number greater than 0"},
        BadCase{"notANumberFinalPrecision", Render(kGeneral, With(kMaster, "finaloptprec", "nan")),
            "finaloptprec = nan is out of range: it must be a finite number greater than 0"}),
    [](const auto& row) { return std::string(row.param.name); });

// The model-selection keys sit after the five model keys; they are checked only when a
// criterion is set, so a run without selection never trips on them.
TEST(VorbConfig, ModelSelectionKeysReachTheirFieldsAndAreChecked) {
  // Adds the extra entries at the end of the [general] entries. They are appended, not replaced,
  // so a key that kGeneral already held would stand in the section twice.
  const auto read = [](const Entries& extra, VorbConfig& c) {
    Entries general = kGeneral;
    for (const auto& entry : extra) general.push_back(entry);
    return ReadText(Render(general, kMaster), c);
  };
  VorbConfig defaults;
  ASSERT_EQ(read({}, defaults), "");
  EXPECT_EQ(defaults.modelselection, "none");
  EXPECT_FALSE(defaults.modelselectiononly);
  EXPECT_EQ(defaults.modelselectionmatrices, "1rate 2rate 6rate");
  EXPECT_EQ(defaults.modelselectionfreqs, "equal empirical estimate");
  EXPECT_EQ(defaults.modelselectionratehet, "none inv gamma inv+gamma flex");
  EXPECT_EQ(defaults.modelselectiongammacats, 4);
  EXPECT_EQ(defaults.modelselectionflexcats, 10);
  EXPECT_DOUBLE_EQ(defaults.modelselectionabandon, 10.0);

  VorbConfig c;
  // Each value differs from the default checked above, so a key that failed to reach its field
  // would show. An abandon value of 0 is also the lowest one accepted.
  ASSERT_EQ(read({{"modelselection", "aicc"}, {"modelselectiononly", "1"},
                     {"modelselectionmatrices", "6rate"}, {"modelselectionfreqs", "estimate"},
                     {"modelselectionratehet", "flex"}, {"modelselectiongammacats", "8"},
                     {"modelselectionflexcats", "5"}, {"modelselectionabandon", "0"}},
                c),
      "");
  EXPECT_EQ(c.modelselection, "aicc");
  EXPECT_TRUE(c.modelselectiononly);
  EXPECT_EQ(c.modelselectionmatrices, "6rate");
  EXPECT_EQ(c.modelselectionfreqs, "estimate");
  EXPECT_EQ(c.modelselectionratehet, "flex");
  EXPECT_EQ(c.modelselectiongammacats, 8);
  EXPECT_EQ(c.modelselectionflexcats, 5);
  EXPECT_DOUBLE_EQ(c.modelselectionabandon, 0.0);

  // The category counts 1 and 21 lie just outside the range of 2 to 20, and BIC in capitals is
  // refused because these names are matched by case. The row expecting "" holds two bad values but
  // no criterion, so it is accepted. empiricalambiguity is checked even though its row sets no
  // criterion.
  const struct {
    Entries extra;
    const char* message;
  } bad[] = {
      {{{"modelselection", "BIC"}},
          "Unknown setting for modelselection: BIC (give none, aic, aicc or bic)"},
      {{{"modelselection", "bic"}, {"modelselectiongammacats", "1"}},
          "modelselectiongammacats = 1 is out of range: give a number of categories from 2 to 20"},
      {{{"modelselection", "bic"}, {"modelselectionflexcats", "21"}},
          "modelselectionflexcats = 21 is out of range: give a number of categories from 2 to 20"},
      {{{"modelselection", "aic"}, {"modelselectionratehet", "gamma invgamma"}},
          "Unknown rate heterogeneity in modelselectionratehet: invgamma (give none, inv, gamma, "
          "inv+gamma and/or flex)"},
      {{{"modelselection", "aicc"}, {"modelselectionabandon", "-1"}},
          "modelselectionabandon = -1 is out of range: give a finite number of 0 or more"},
      {{{"modelselectionflexcats", "0"}, {"modelselectionratehet", "nonsense"}}, ""},
      {{{"empiricalambiguity", "iqtree"}},
          "empiricalambiguity = iqtree is not known: give even or proportional"},
  };
  for (const auto& b : bad) {
    // A new object for each row, so that no criterion or count from an earlier row is carried
    // over.
    VorbConfig config;
    EXPECT_EQ(read(b.extra, config), b.message);
  }
}

// Every key may be left out: those every file once had to give take the shipped example's
// values, the others keep the defaults they always had, so an older file runs as it did.
TEST(VorbConfig, LeftOutKeysTakeTheirDocumentedDefaults) {
  VorbConfig c;
  ASSERT_EQ(ReadText("[general]\ndatafname = a.nex\n", c), "");
  // The output prefix falls back to the data file's name, extension included.
  EXPECT_EQ(c.ofprefix, "a.nex");
  EXPECT_EQ(c.streefname, "stepwise");
  EXPECT_EQ(c.nindivs, 4);
  EXPECT_EQ(c.genthreshfortopoterm, 500);
  EXPECT_TRUE(c.refinestart);
  // The default counts as 512 of available memory, of which 0.8 is used: 409.6.
  EXPECT_DOUBLE_EQ(c.MemoryBudgetMegabytes(), 0.8 * 512);
  // With neither numberofprecreductions nor precreductionfactor given the count is 1, unlike the
  // -1 in OptionalKeysKeepTheirDefaults, where the factor was present.
  EXPECT_EQ(c.numberofprecreductions, 1);
  EXPECT_EQ(c.searchreps, 1);
  EXPECT_DOUBLE_EQ(c.uniqueswapbias, 1.0);
  EXPECT_FALSE(c.writecheckpoints);
  // A settings file of earlier versions bootstraps as it did.
  EXPECT_EQ(c.bootstrapstart, "fresh");
  EXPECT_EQ(c.bootstrapsearchreps, 1);
}

// Without a settings file every default is the example's, and checkpoints are written so
// that the same command resumes.
TEST(VorbConfig, CommandLineAloneTakesTheExampleSettings) {
  VorbConfig c;
  // Called directly because ReadText always writes a settings file. Nothing catches an
  // ErrorException here, so a refusal fails the test by itself.
  VorbConfig::ReadSettings(c, SettingsSources{"", {{"datafname", "x.fasta"}, {"randseed", "3"}}});
  EXPECT_EQ(c.datafname, "x.fasta");
  EXPECT_EQ(c.ofprefix, "x.fasta");
  EXPECT_EQ(c.randseed, 3);
  // These defaults depend on there being no file. A file that leaves the keys out gets 1 search
  // replicate instead of 3, a uniqueswapbias of 1.0 instead of 0.1, a treerejectionthreshold of
  // 100 instead of 50, and no checkpoints.
  EXPECT_EQ(c.searchreps, 3);
  EXPECT_DOUBLE_EQ(c.uniqueswapbias, 0.1);
  EXPECT_DOUBLE_EQ(c.treerejectionthreshold, 50.0);
  EXPECT_TRUE(c.writecheckpoints);
  EXPECT_FALSE(c.restart);
  EXPECT_EQ(c.bootstrapstart, "ml");
  EXPECT_EQ(c.bootstrapsearchreps, 2);
}

TEST(VorbConfig, CommandLineWinsOverTheFileAndTheLastOneWins) {
  VorbConfig c;
  ASSERT_EQ(ReadText(Render(kGeneral, kMaster), c,
                {{"stopgen", "7"}, {"ofprefix", "mine"}, {"stopgen", "9"}, {"restart", "no"}}),
      "");
  EXPECT_EQ(c.stopgen, 9);
  EXPECT_EQ(c.ofprefix, "mine");
  // The file switches restart on, so this shows that an override can also switch a setting off.
  EXPECT_FALSE(c.restart);
  EXPECT_EQ(c.nindivs, 5);  // from the file
  // A misspelt key from the command line is reported as such, without a file name or line number.
  EXPECT_EQ(ReadText(Render(kGeneral, kMaster), c, {{"stopgenn", "7"}}),
      "Unknown setting \"stopgenn\" on the command line (did you mean \"stopgen\"?)");
  // A pair given on the command line is as given as one in the file.
  ASSERT_EQ(ReadText("[general]\ndatafname = a.nex\n", c, {{"megsclamemory", "300"}}), "");
  // The given 300 is used whole, in place of the 409.6 that the same file gets without the
  // override.
  EXPECT_DOUBLE_EQ(c.MemoryBudgetMegabytes(), 300);
}

// A settings file whose category count no Model can hold is rejected as it is read, before
// any data are loaded.
TEST(ModelSettingsFile, CategoryCountAboveCapacityIsRejectedWhenRead) {
  // The two sides of the limit: 20 is the largest count accepted, 21 the first one refused.
  for (const char* count : {"20", "21"}) {
    ScratchDir dir;
    dir.Write("ormel.conf", Render(With(kGeneral, "numratecats", count), kMaster));
    VorbConfig config;
    std::string message;
    try {
      // Calls the reader of the [general] section alone, which shows that the limit is checked
      // there and does not wait for the rest of ReadSettings.
      VorbConfig::General::Read(config, dir.File("ormel.conf"));
    } catch (const ErrorException& e) {
      message = e.Message();
    }
    // The count is wrapped in a string so that its characters are compared and not two pointers.
    // When nothing is thrown the message stays empty, which is what 20 expects.
    EXPECT_EQ(message, std::string(count) == "20" ? "" : "20 is the maximum value for numratecats.")
        << count;
  }
}

}  // namespace
