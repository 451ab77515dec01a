// Tree descriptions as other programs write them: what the cleaning hands the tree reader, and
// the trees of Nexus tree files.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TreeFixture.h"
#include "base/ErrorException.h"
#include "tree/TreeText.h"

namespace {

struct CleanCase {
  const char* name;
  std::string text;
  std::string newick;  // what the reader gets
  bool numbered;
};

void PrintTo(const CleanCase& c, std::ostream* out) { *out << c.name; }

class CleanNewickCase : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanNewickCase, GivesTheReaderNumbersAndLengthsOnly) {
  const auto data = MakeTaxa({"Homo sapiens", "Pan", "Gorilla", "it's", "12"});
  const CleanTree clean = CleanNewick(GetParam().text, *data);
  EXPECT_EQ(clean.newick, GetParam().newick);
  EXPECT_EQ(clean.numbered, GetParam().numbered);
}

INSTANTIATE_TEST_SUITE_P(Trees, CleanNewickCase,
    ::testing::Values(
        CleanCase{"Numbers", "(1,2,(3,4,5));", "(1,2,(3,4,5));", true},
        // IQ-TREE's tree file: support values after ")" go, lengths stay as written.
        CleanCase{"SupportValues", "(Homo_sapiens:0.1,Pan:0.2,(Gorilla:0.3,'it''s':1e-3)95:0.01,'12':4);",
            "(1:0.1,2:0.2,(3:0.3,4:1e-3):0.01,5:4);", true},
        CleanCase{"InternalNamesCommentsAndBlanks",
            "[&U] ( 'Homo sapiens' : 0.1 ,\n Pan [a note] , ( Gorilla , it's ) clade_A : 2 , 12 ) root ;",
            "(1:0.1,2,(3,4):2,5);", true},
        // This program's own internal node numbers before "(" are kept for the reader.
        CleanCase{"OwnInternalNumbers", "(1,2,7(3,4,5));", "(1,2,7(3,4,5));", true},
        CleanCase{"TextAfterTheSemicolon", "(1,2,(3,4,5)); (5,4,3);", "(1,2,(3,4,5));", true},
        // A tip that names no taxon, or one named twice, is left for the reader to report.
        CleanCase{"UnknownName", "('Homo sapiens',Pan,(Gorilla,Orang,12));",
            "(Homo sapiens,Pan,(Gorilla,Orang,12));", false},
        CleanCase{"TaxonTwice", "(1,2,(3,4,Pan));", "(1,2,(3,4,Pan));", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CleanNewick, TranslatesKeysFirst) {
  const auto data = MakeTaxa({"a", "b", "c", "d"});
  const CleanTree clean = CleanNewick("(1,2,(3,4));", *data, {{"1", "d"}, {"2", "c"}, {"3", "b"}, {"4", "a"}});
  EXPECT_EQ(clean.newick, "(4,3,(2,1));");
  EXPECT_TRUE(clean.numbered);
}

TEST(NexusTreeFile, IsToldApartByItsFirstWord) {
  EXPECT_TRUE(IsNexusText("#NEXUS\nbegin trees;"));
  EXPECT_TRUE(IsNexusText("\xEF\xBB\xBF  #nexus"));
  EXPECT_FALSE(IsNexusText("#NEX"));
  EXPECT_FALSE(IsNexusText("(1,2,3);"));
}

TEST(NexusTreeFile, GivesEveryTreeThroughItsTranslateTable) {
  const auto data = MakeTaxa({"Homo sapiens", "Pan", "Gorilla", "Pongo"});
  const std::string text =
      "#NEXUS\n[written by another program]\nbegin taxa; dimensions ntax=4; taxlabels 'Homo "
      "sapiens' Pan Gorilla Pongo; end;\nBEGIN TREES;\n  TRANSLATE\n    1 'Homo sapiens',\n    2 "
      "Pan,\n    3 Gorilla,\n    4 Pongo\n  ;\n  TREE tree_1 = [&U] ((1:0.1,2:0.2)0.95:0.3,3,4);\n"
      "  tree * 'second one' = [&R] (Pongo,(Gorilla,(Pan,Homo_sapiens)));\nEND;\n"
      "begin trees; tree other = (1,2,(3,4)); end;\n";
  const std::vector<CleanTree> trees = NexusTrees(text, *data, "t.nex");
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[0].newick, "((1:0.1,2:0.2):0.3,3,4);");
  EXPECT_EQ(trees[1].newick, "(4,(3,(2,1)));");
  // A second block has its own (here: no) translate table.
  EXPECT_EQ(trees[2].newick, "(1,2,(3,4));");
  for (const CleanTree& tree : trees) EXPECT_TRUE(tree.numbered);
}

TEST(NexusTreeFile, RefusesAFileWithoutTrees) {
  const auto data = MakeTaxa(4);
  const std::pair<std::string, std::string> cases[] = {
      {"#NEXUS\nbegin data; end;\nbegin trees; end;\n", "No tree found in the Nexus file t.nex!"},
      {"#NEXUS\nbegin trees;\n", "The TREES block of t.nex ends without \"end;\"!"},
      {"#NEXUS\nbegin trees; translate 1 a, 2; end;\n",
          "The translate table of t.nex ends after the key 2!"}};
  for (const auto& [text, message] : cases) {
    try {
      NexusTrees(text, *data, "t.nex");
      ADD_FAILURE() << text;
    } catch (const ErrorException& error) {
      EXPECT_STREQ(error.Message(), message.c_str()) << text;
    }
  }
}

}  // namespace
