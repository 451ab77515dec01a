// The data file reader and the data step of a run: the three layouts, their messages, the
// compressed copy and what a user's broken file ends in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/Files.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "support/PeerData.h"
#include "support/RunProgram.h"
#include "support/SearchSupport.h"
#include "support/Settings.h"

namespace {

// TEST_DATA_DIR is a string literal supplied by the build, so the two parts join at compile time.
// The closing slash lets file names be appended directly.
const std::string kFixtures = TEST_DATA_DIR "/data/";

// Reads in binary mode so that comparisons see the exact bytes, line ends included. A file that
// cannot be opened gives an empty string, which makes the comparison with the expected text fail.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Labels(const DataMatrix& data) {
  std::vector<std::string> labels;
  for (int i = 0; i < data.NTax(); ++i) labels.push_back(data.TaxonLabel(i));
  return labels;
}

// Spells the matrix out as letters, one string per taxon. The letters come from DatumToChar, so
// gaps, N and '?' look the same here and U appears as T.
std::vector<std::string> Rows(const DataMatrix& data) {
  std::vector<std::string> rows(data.NTax());
  for (int i = 0; i < data.NTax(); ++i)
    for (int j = 0; j < data.NChar(); ++j) rows[i].push_back(data.DatumToChar(data.Datum(i, j)));
  return rows;
}

// The reader's view of a matrix, compared between layouts and across the compressed copy.
void ExpectSameData(const DataMatrix& a, const DataMatrix& b) {
  // Order matters in these comparisons: taxa and columns must stand in the same sequence.
  // WeightOfPattern is the form to use where column order may differ.
  EXPECT_EQ(Labels(a), Labels(b));
  EXPECT_EQ(AllColumns(a), AllColumns(b));
  EXPECT_EQ(a.Counts(), b.Counts());
  EXPECT_EQ(a.TotalNChar(), b.TotalNChar());
}

// --- An independent count: its own reading of the plain layout, its own coding and the
// classification rule applied literally (sort the column, walk it with a reference code).

struct IndependentCount {
  // An entirely missing column is counted twice, in constant and in allMissingColumns, because the
  // program's message counts it as constant before compression drops it.
  int constant = 0, informative = 0, autapomorphic = 0, allMissingColumns = 0;
  std::map<std::string, int> weightOfColumn;  // columns with any data, as raw letters
};

// The position in the string gives the code: A at index 0 is 1, M at index 2 is 3, T at index 7 is
// 8. Lower-case letters, U and dots would fall to 15 as well, so the plain files counted here have
// to be written out in upper case.
int CodeOf(char c) {
  const std::string letters = "ACMGRSVTWYHKDB";
  const size_t at = letters.find(c);
  return at == std::string::npos ? 15 : static_cast<int>(at) + 1;  // only - ? N are left
}

// Splits at white space, so it needs each taxon as one label word followed by its whole sequence
// as one word. A row shorter than the declared number of sites throws from at() instead of being
// counted wrongly.
IndependentCount CountPlainFile(const std::string& path) {
  std::ifstream in(path);
  int taxa = 0, sites = 0;
  in >> taxa >> sites;
  std::vector<std::string> rows(taxa);
  for (auto& row : rows) {
    std::string label;
    in >> label >> row;
  }
  IndependentCount result;
  for (int j = 0; j < sites; ++j) {
    std::vector<int> codes;
    std::string column;
    for (const auto& row : rows) {
      codes.push_back(CodeOf(row.at(j)));
      // Missing cells are unified to '?' so that the key equals the text ColumnText gives for the
      // same column in the program's matrix.
      column.push_back(codes.back() == 15 ? '?' : row[j]);
    }
    // Ascending order brings equal codes together and moves missing cells, code 15, to the end,
    // where they overlap any reference and open no group of their own.
    std::sort(codes.begin(), codes.end());
    int reference = codes[0], groups = 1, firstMultiplicity = 1;
    // For the column A A A G N the sorted codes are 1 1 1 4 15. The two further 1s raise
    // firstMultiplicity to 3, 4 shares no bit with 1 and opens group 2, and 15 overlaps 4 and
    // changes nothing. With five taxa, 3 is neither 1 nor 4, so the column ends up informative,
    // not autapomorphic.
    for (size_t k = 1; k < codes.size(); ++k) {
      if (codes[k] == reference && groups == 1)
        ++firstMultiplicity;
      else if ((codes[k] & reference) == 0)
        reference = codes[k], ++groups;
    }
    // After sorting, the smallest code stands in front; if even that is 15, the column holds no
    // data.
    const bool allMissing = codes.front() == 15;
    // A column with as many groups as taxa reaches none of the totals, such as A C G T among four
    // taxa. With two taxa, A G is still autapomorphic, because that branch is tested first.
    if (groups == 1)
      ++result.constant;
    else if (groups == 2 && (firstMultiplicity == 1 || firstMultiplicity == taxa - 1))
      ++result.autapomorphic;
    else if (groups < taxa)
      ++result.informative;
    // Only columns with data get a weight, as compression drops the others together with their
    // sites.
    if (allMissing)
      ++result.allMissingColumns;
    else
      ++result.weightOfColumn[column];
  }
  return result;
}

std::map<std::string, int> WeightOfPattern(const DataMatrix& data) {
  std::map<std::string, int> weights;
  // Adds up instead of assigning, so a pattern that occurred twice in the matrix would still give
  // its full weight, and the result does not depend on the order of the patterns.
  for (int p = 0; p < data.NChar(); ++p) weights[ColumnText(data, p)] += data.Count(p);
  return weights;
}

// --- Reading files in the process.

class Reader : public DataTest {
 protected:
  // Copies a fixture (or writes text) into the scratch folder and returns its path.
  std::string Copy(const std::string& from, const std::string& name) {
    // Reading a data file leaves a compressed copy beside it, so fixtures are read from the
    // scratch folder and their own folder stays unchanged. copy_file throws if the source is
    // absent or the target already exists.
    std::filesystem::copy_file(from, dir.File(name));
    return dir.File(name);
  }
  std::string Write(const std::string& name, const std::string& text) {
    dir.Write(name, text);
    return dir.File(name);
  }
  // The message ReadData ends with, or "" when it succeeded.
  std::string ReadError(HKYData& data, const std::string& path) {
    // Any other kind of exception passes through and fails the test. Comparing the result with ""
    // shows the message itself when a read fails unexpectedly.
    try {
      ReadData(data, path);
    } catch (const ErrorException& error) {
      return error.Message();
    }
    return "";
  }

  // googletest builds a new fixture object for each test, so names such as data.nex.comp cannot
  // collide between tests.
  ScratchDir dir;
};

TEST_F(Reader, SmallFixtureInBothLayoutsGivesTheSameDataAndMessages) {
  const std::string nexus = Copy(kFixtures + "small.nex", "small.nex");
  const std::string plain = Copy(kFixtures + "small.phy", "small.phy");
  const IndependentCount expected = CountPlainFile(plain);

  HKYData fromNexus, fromPlain;
  // ReadDataFile stops after parsing: the matrix still has its 30 columns in file order, and Dense
  // is false. ReadData, used further down, also classifies, compresses and writes the copy.
  ASSERT_TRUE(ReadDataFile(nexus, fromNexus));
  ASSERT_TRUE(ReadDataFile(plain, fromPlain));
  EXPECT_EQ(fromNexus.NTax(), 6);
  EXPECT_EQ(fromNexus.NChar(), 30);
  EXPECT_FALSE(fromNexus.Dense());
  EXPECT_EQ(
      Labels(fromNexus), (std::vector<std::string>{"Homo_sapiens", "Pan.troglodytes",
                             "Gorilla-gorilla", "Pongo_pygmaeus", "Hylobates", "Macaca_mulatta"}));
  ExpectSameData(fromNexus, fromPlain);  // dots, lower case, the comment, line breaks

  for (const std::string& path : {nexus, plain}) {
    HKYData data;
    // Cleared on each round so that the comparison sees the messages of this one read.
    console.str("");
    ReadData(data, path);
    const int patterns = static_cast<int>(expected.weightOfColumn.size());
    // The whole text is compared, so wording, order and line breaks are all fixed here. The total
    // is the sum of the three classes, not the number of sites: a column that belongs to no class
    // is not in it.
    EXPECT_EQ(console.str(),
        "Reading data file: " + path + "...\n" + " " + std::to_string(expected.constant) +
            " constant characters.\n" + " " + std::to_string(expected.informative) +
            " parsimony-informative characters.\n" + " " + std::to_string(expected.autapomorphic) +
            " autapomorphic characters.\n" + " " +
            std::to_string(expected.constant + expected.informative + expected.autapomorphic) +
            " total characters.\nCompressing data matrix...\n" + std::to_string(patterns) +
            " columns in data matrix after compression.\nOpening file \"" + path +
            ".comp\" for saving...\n");
    EXPECT_EQ(WeightOfPattern(data), expected.weightOfColumn);
    // The fixture has 30 sites; the weights after compression must add up to those that hold any
    // data.
    EXPECT_EQ(data.TotalNChar(), 30 - expected.allMissingColumns);
  }
}

TEST_F(Reader, CompressedCopyHasTheDocumentedLayout) {
  const std::string path = Write("three.phy", "3 5\na ACGTA\nb ACGTT\nc ACGGA\n");
  // A leftover copy with other content must be overwritten, neither kept nor appended to.
  Write("three.phy.comp", "an older copy that must be replaced\n");
  HKYData data;
  ReadData(data, path);
  // Constants first, then A T A before T T G (the first taxon decides); weights and the
  // nucleotide state count, each followed by a space.
  EXPECT_EQ(
      FileText(path + ".comp"), "3  5\na  ACGAT\nb  ACGTT\nc  ACGAG\n1 1 1 1 1 \n4 4 4 4 4 \n");
  // The copy is first written under a temporary name that belongs to this process; after success
  // nothing may remain under that name.
  EXPECT_FALSE(FileExists(UniqueTemporaryName(path + ".comp")));
}

// Another run on the same data file, outside this one's output lock, may be writing the copy
// at this moment: its temporary is its own. One that a killed run of this host left is gone.
TEST_F(Reader, CompressedCopyLeavesTheTemporaryOfAnotherRunAloneAndRemovesAKilledOnes) {
  const std::string path = Write("three.phy", "3 5\na ACGTA\nb ACGTT\nc ACGGA\n");
  // This host's temporary name of the copy for process `pid`.
  const auto temporaryOf = [&path](long pid) {
    // The own name ends in the process number and ".tmp". Searching backwards from size - 5 starts
    // at the last digit of the number and so skips the dot of ".tmp". In "x.comp.h.42.tmp", 15
    // characters long, it starts at index 10 and finds the dot at 8; what precedes the number is
    // kept and another number is put in.
    const std::string own = UniqueTemporaryName(path + ".comp");
    const size_t cut = own.rfind('.', own.size() - 5);
    return own.substr(0, cut + 1) + std::to_string(pid) + ".tmp";
  };
  // A child that ends at once supplies a process number that belonged to a real process and is now
  // free.
  const pid_t ended = fork();
  // _exit leaves without running the exit handlers or flushing the buffers the child inherited
  // from the test program.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child still occupies its process number and would look alive.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  // This name and the next cannot be tied to a dead process of this host: one carries no host or
  // number, the other a different host. Both must survive the read.
  Write("three.phy.comp.tmp", "half of another run's copy");
  Write("three.phy.comp.otherhost.99.tmp", "half of another run's copy");
  // The parent of the test program serves as a process that is still running, so its temporary has
  // to stay; the reaped child's has to go.
  const std::string living = temporaryOf(getppid()), killed = temporaryOf(ended);
  // The helper takes a name relative to the scratch folder, so the folder part is cut off first.
  Write(living.substr(living.rfind('/') + 1), "half of another run's copy");
  Write(killed.substr(killed.rfind('/') + 1), "half of a killed run's copy");
  HKYData data;
  ReadData(data, path);
  EXPECT_EQ(FileText(path + ".comp.tmp"), "half of another run's copy");
  EXPECT_EQ(FileText(path + ".comp.otherhost.99.tmp"), "half of another run's copy");
  EXPECT_EQ(FileText(living), "half of another run's copy");
  EXPECT_FALSE(FileExists(killed));
  EXPECT_EQ(
      FileText(path + ".comp"), "3  5\na  ACGAT\nb  ACGTT\nc  ACGAG\n1 1 1 1 1 \n4 4 4 4 4 \n");
}

TEST_F(Reader, CompressedCopyReadsBackWithoutCompressingAgain) {
  const std::string path = Copy(kFixtures + "small.nex", "small.nex");
  HKYData original;
  ReadData(original, path);

  HKYData copy;
  // Drops the messages of the first read, because the checks below also assert that certain lines
  // are absent.
  console.str("");
  ReadData(copy, path + ".comp");
  // Dense tells that the reader found weights after the matrix and took the columns as patterns
  // already merged.
  EXPECT_TRUE(copy.Dense());
  ExpectSameData(copy, original);
  // The position of the last constant pattern is not stored in the copy's text, so it has to be
  // worked out again and must come out the same.
  EXPECT_EQ(copy.LastConstant(), original.LastConstant());
  const std::string text = console.str();
  EXPECT_NE(text.find("Datafile already compressed.\n" + std::to_string(original.NChar()) +
                      " columns in compressed data matrix.\n\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("Compressing"), std::string::npos);
  EXPECT_EQ(text.find("Opening file"), std::string::npos);
  // Reading a compressed copy must not produce a copy of the copy.
  EXPECT_FALSE(FileExists(path + ".comp.comp"));
}

// One HKYData object takes all three files in turn, which also checks that a new read replaces the
// matrix, weights and Dense state of the one before.
TEST_F(Reader, WeightsAndStateCountsAfterTheMatrix) {
  HKYData data;
  // Both lines: compressed form.
  ASSERT_TRUE(ReadDataFile(Write("a", "2 3\na ACG\nb ACT\n5 0 2 \n4 4 4 \n"), data));
  EXPECT_TRUE(data.Dense());
  // A weight of 0 is accepted beside positive ones and its column stays; the total is 5 + 0 + 2 =
  // 7 sites.
  EXPECT_EQ(data.Counts(), (std::vector<int>{5, 0, 2}));
  EXPECT_EQ(data.TotalNChar(), 7);
  // A weight for every column is enough.
  ASSERT_TRUE(ReadDataFile(Write("b", "2 3\na ACG\nb ACT\n1 2 3"), data));
  // The line of state counts may be left out; weights alone mark the data as compressed.
  EXPECT_TRUE(data.Dense());
  EXPECT_EQ(data.TotalNChar(), 6);
  // Fewer weights than columns, or a word among them, are refused (see BrokenFile).
  // The end of a Nexus matrix stops the weights at once.
  ASSERT_TRUE(ReadDataFile(
      Write(
          "d", "#NEXUS\nbegin data;\ndimensions ntax=2 nchar=3;\nmatrix\na ACG\nb ACT\n;\nend;\n"),
      data));
  EXPECT_FALSE(data.Dense());
  // Without weights in the file every column counts as one site.
  EXPECT_EQ(data.Counts(), (std::vector<int>{1, 1, 1}));
}

TEST_F(Reader, WeightedCompressedDataAreSummarizedByWeight) {
  HKYData data;
  // The columns are AAA with weight 7, AAC with weight 2 and CGG with weight 1. The class totals
  // below count sites, not columns, so they are 7 and 2 + 1 = 3.
  const std::string path = Write("w.comp", "3 3\na AAC\nb AAG\nc ACG\n7 2 1\n4 4 4\n");
  ReadData(data, path);
  EXPECT_EQ(data.NConstant(), 7);
  EXPECT_EQ(data.NAutapomorphic(), 3);  // A A C (weight 2) and C G G (weight 1)
  EXPECT_EQ(data.NInformative(), 0);
  // This is the index of the last constant pattern, not a number of sites: AAA at position 0 is
  // the only one.
  EXPECT_EQ(data.LastConstant(), 0);
  EXPECT_FALSE(FileExists(path + ".comp"));
}

// --- Files that are read: each gives these rows (letters, missing as '?').

struct AcceptedCase {
  const char* name;
  std::string text;
  std::vector<std::string> rows;
};

// googletest finds this function through the type of its argument and uses it to show the
// parameter; without it a failing case would be printed as raw bytes.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class Accepted : public Reader, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(Accepted, ReadsTheRows) {
  HKYData data;
  // ReadDataFile is used rather than ReadData because compression would sort and merge the
  // columns, and the rows could no longer be compared with the file.
  ASSERT_TRUE(ReadDataFile(Write("data", GetParam().text), data));
  EXPECT_EQ(Rows(data), GetParam().rows);
}

// The longest label accepted by the stream layout; the table of broken files has the neighbouring
// case of 79 characters.
const std::string kLabel78(78, 'x');

// Row names become parts of test names, so they must be unique and made of letters and digits. In
// DotInTheFirstRowIsMissing the first row has nothing to copy from, so its dot is missing data,
// and the dot below it copies that. PhylipStrictGlued takes ten columns as the label, leaving ACGT
// after Homo_sapie. NexusTaxaBlockFirst lists b before a in the matrix, but the rows come out in
// the order of taxlabels.
INSTANTIATE_TEST_SUITE_P(Files, Accepted,
    ::testing::Values(
        AcceptedCase{"NexusNtaxFirst",
            "#NEXUS\nbegin data;\ndimensions ntax=4 nchar=10;\nformat datatype=dna;\nmatrix\n"
            "a ACGTACGTAC\nb ACGTACGTAA\nc ACGTACGTAG\nd ACGTACGTAT\n;\nend;\n",
            {"ACGTACGTAC", "ACGTACGTAA", "ACGTACGTAG", "ACGTACGTAT"}},
        AcceptedCase{"NexusNcharFirst",
            "#NEXUS\nbegin data;\ndimensions nchar=10 ntax=4;\nmatrix\n"
            "a ACGTACGTAC\nb ACGTACGTAA\nc ACGTACGTAG\nd ACGTACGTAT\n;\nend;\n",
            {"ACGTACGTAC", "ACGTACGTAA", "ACGTACGTAG", "ACGTACGTAT"}},
        AcceptedCase{"NexusLowerCaseWords",
            "#nexus\nbegin data; dimensions NTAX=2 NCHAR=3 ; matrix a ACG b TTT ; end;",
            {"ACG", "TTT"}},
        AcceptedCase{"NexusCapitalisedWords",
            "#Nexus\nBEGIN DATA;\nDIMENSIONS ntax=2 nchar=3;\nMATRIX\na ACG\nb TTT\n;\nEND;\n",
            {"ACG", "TTT"}},
        AcceptedCase{"NexusMixedCaseWords",
            "#NEXUS\nDimensions Ntax=2 Nchar=3;\nMatrix\na ACG\nb TTT\n;\n", {"ACG", "TTT"}},
        AcceptedCase{"ByteOrderMark",
            "\xEF\xBB\xBF#NEXUS\ndimensions ntax=1 nchar=2;\nmatrix\na AC\n;\n", {"AC"}},
        AcceptedCase{"LeadingCommentBlocks",
            "/ written by a script\nsecond line\n\n/ another block\nmore\n\n2 3\na ACG\nb ACT\n",
            {"ACG", "ACT"}},
        AcceptedCase{"LeadingCommentBlockWithWindowsLineEnds",
            "/ written on Windows\r\nmore\r\n\r\n2 3\r\na ACG\r\nb ACT\r\n", {"ACG", "ACT"}},
        AcceptedCase{"CommentsInsideSequences", "2 4\na A[x]C[y][z]GT\nb ACG[over\ntwo lines]T\n",
            {"ACGT", "ACGT"}},
        AcceptedCase{"SequencesOverManyLines", "2 6\na AC\nGT\n\n  AC\nb A C G\tT A C",
            {"ACGTAC", "ACGTAC"}},
        AcceptedCase{
            "DotCopiesTheFirstRow", "3 4\na ACGT\nb .G.A\nc ....\n", {"ACGT", "AGGA", "ACGT"}},
        AcceptedCase{"DotInTheFirstRowIsMissing", "2 3\na A.T\nb ..G\n", {"A?T", "A?G"}},
        AcceptedCase{
            "CaseGapsAndU", "3 5\na acgun\nb ACGT-\nc mrwsy\n", {"ACGT?", "ACGT?", "MRWSY"}},
        AcceptedCase{"LabelOf78Characters", "2 2\n" + kLabel78 + " AC\nb AC\n", {"AC", "AC"}},
        AcceptedCase{"LabelClosedByBracket", "2 2\nalpha]AC\nbeta AG\n", {"AC", "AG"}},
        AcceptedCase{"NexusSpacesAroundEquals",
            "#NEXUS\nbegin data;\ndimensions ntax = 2 nchar = 3;\nmatrix\na ACG\nb ACG\n;\n",
            {"ACG", "ACG"}},
        AcceptedCase{"NexusTaxaBlockFirst",
            "#NEXUS\nbegin taxa;\ndimensions ntax=2;\ntaxlabels a b;\nend;\nbegin data;\n"
            "dimensions ntax=2 nchar=1;\nmatrix\nb A\na C\n;\n",
            {"C", "A"}},
        AcceptedCase{"NexusWordInAnyCase",
            "#NeXuS\nbegin data;\ndimensions ntax=2 nchar=3;\nmatrix\na ACG\nb ACG\n;\n",
            {"ACG", "ACG"}},
        // Declared symbols: '~' copies the first row, '.' is a gap, '*' missing; sets of states
        // are their ambiguity code.
        AcceptedCase{"NexusSymbolsAndStateSets",
            "#NEXUS\nbegin data; dimensions ntax=2 nchar=5; format missing=* gap=. matchchar=~;\n"
            "matrix\na AC{AG}.T\nb ~~(CT)*~\n;\nend;\n",
            {"ACR?T", "ACY?T"}},
        AcceptedCase{"NexusInterleavedWithCommentsAndOtherBlocks",
            "#NEXUS\n[c1]begin trees; tree t = (a,b); end;\nbegin data; [c2] dimensions [c3] ntax=2 "
            "nchar=6;\nformat interleave;\nmatrix\n'a' AC[c4]G\nb ACT\n\na TT\n'b' GG [c5]\n a A\nb "
            "C;\nend;\nbegin mrbayes; lset nst=6; end;\n",
            {"ACGTTA", "ACTGGC"}},
        AcceptedCase{"FastaWrappedWithDescriptions", ">a first taxon\nAC\nGT\n\n>b\nAC\nG-\n",
            {"ACGT", "ACG?"}},
        AcceptedCase{"PhylipStrictGlued", "2 4\nHomo_sapieACGT\nPan       AC-T\n",
            {"ACGT", "AC?T"}},
        AcceptedCase{"PhylipRelaxedInterleaved", "2 6\na ACG\nb ACT\n\nTTT\nGGG\n",
            {"ACGTTT", "ACTGGG"}},
        AcceptedCase{"PhylipLabelsWithSingleSpaces", "2 4\nHomo sapiens  ACGT\nPan paniscus  ACTT\n",
            {"ACGT", "ACTT"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Reader, LabelsEndAtWhiteSpaceOrBracketAndKeepTheirCharacters) {
  HKYData data;
  // In the plain layout quotes are ordinary characters and stay in the label. A closing bracket
  // ends the label and is itself dropped, so the C after it is already data.
  ASSERT_TRUE(ReadDataFile(Write("l", "3 1\n'quoted' A\nalpha]C\n" + kLabel78 + "\tG"), data));
  EXPECT_EQ(Labels(data), (std::vector<std::string>{"'quoted'", "alpha", kLabel78}));
}

TEST_F(Reader, LabelsOfEachLayoutAreKeptAsWritten) {
  HKYData data;
  // In Nexus the outer quotes are removed, a space inside them is kept and a doubled quote stands
  // for a single one.
  ASSERT_TRUE(ReadDataFile(Write("q.nex",
                               "#NEXUS\nbegin taxa; dimensions ntax=3; taxlabels 'Tarsius syrichta' "
                               "'it''s' Homo_sapiens; end;\nbegin characters; dimensions nchar=1; "
                               "matrix\n'Tarsius syrichta' A\n'it''s' C\nHomo_sapiens G\n;\nend;\n"),
      data));
  EXPECT_EQ(Labels(data), (std::vector<std::string>{"Tarsius syrichta", "it's", "Homo_sapiens"}));
  // A FASTA label is the first word after '>': the description is dropped, and so is a space
  // before the word.
  ASSERT_TRUE(ReadDataFile(Write("d.fa", ">Homo sapiens, human\nA\n> Pan\nC\n"), data));
  EXPECT_EQ(Labels(data), (std::vector<std::string>{"Homo", "Pan"}));
  // Strict PHYLIP gives the label exactly ten columns, so it may hold a space and touch the
  // sequence; the blanks that pad Homo are removed.
  ASSERT_TRUE(ReadDataFile(Write("s.phy", "2 2\nTarsius syAC\nHomo      AG\n"), data));
  EXPECT_EQ(Labels(data), (std::vector<std::string>{"Tarsius sy", "Homo"}));
}

// --- Broken files, end to end: each ends in its message in the error frame, exit code 1,
// and no compressed copy.

struct BrokenCase {
  const char* name;
  std::string text;  // written as data.nex; "<none>" writes no file
  // Written without the "ERROR: " the program puts before it, which the test adds. A message that
  // starts with that word itself therefore shows it twice on the console.
  std::string message;
  const char* obstacle = nullptr;  // a folder created in the way of this file name
  // A folder created in the way of the temporary through which the run writes this file;
  // the name holds the run's process number, so the folder is made in the process itself.
  const char* blockedTemporary = nullptr;
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

// Needs neither the console nor the matrix of Reader, since the reading takes place in a separate
// process and is judged by its output, exit code and files.
class BrokenFile : public ::testing::TestWithParam<BrokenCase> {};

const std::string kNexusHead = "#NEXUS\nbegin data;\n";

TEST_P(BrokenFile, EndsInItsMessage) {
  const BrokenCase& c = GetParam();
  ScratchDir dir;
  dir.Write("ormel.conf", Render(With(kGeneral, "restart", "0"), kMaster));  // datafname = data.nex
  // A case with empty text still writes a file, because an absent file and an empty one end in
  // different messages.
  if (c.text != "<none>") dir.Write("data.nex", c.text);
  if (c.obstacle) std::filesystem::create_directory(dir.File(c.obstacle));
  std::string out;
  if (c.blockedTemporary) {
    std::fflush(nullptr);
    // The folder has to carry the process number of the program that will run. The child creates
    // it under its own number and then becomes the program through execl, which keeps that number.
    const pid_t pid = fork();
    if (pid == 0) {
      const int to = open(dir.File("console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The blocking folder is given by a relative name, so the change of folder has to come
      // first. Failure of any of these steps ends in exit code 126, which the parent cannot take
      // for the expected 1.
      if (to < 0 || chdir(dir.Path().c_str()) != 0 ||
          mkdir(UniqueTemporaryName(c.blockedTemporary).c_str(), 0777) != 0)
        _exit(126);
      // Both streams share one open file and so one write position, which keeps normal output and
      // errors in the order they were written.
      dup2(to, STDOUT_FILENO);
      dup2(to, STDERR_FILENO);
      // The list of arguments needs a null pointer of type char* at its end, because a variadic
      // call does not convert a plain 0. execl returns only on failure, so the line after it is
      // reached only then.
      execl(ORMEL_EXE, "ormel", "-b", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checks for a normal exit first, since the exit code means nothing for a process ended by a
    // signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    out = dir.Read("console.txt");
  } else {
    EXPECT_EQ(RunOrmel(dir.Path(), "-b", out), 1);
  }
  const std::string frame = "\nERROR: " + c.message + "\n\n\n";
  // Guards the subtraction below: with output shorter than the frame the unsigned difference would
  // wrap round and substr would throw.
  ASSERT_GE(out.size(), frame.size()) << out;
  // The frame must be the very end of the output; whatever was printed before it is not compared
  // here.
  EXPECT_EQ(out.substr(out.size() - frame.size()), frame) << out;
  // The screen log must hold the same text as the console, the final error included.
  EXPECT_EQ(dir.Read("out.screen.log"), out);
  // Also holds for the cases that fail while the copy is being made: no partial file may stay
  // under the final name.
  EXPECT_FALSE(FileExists(dir.File("data.nex.comp")));
}

const char* kEmpty = "The data file data.nex is empty!";

// The unknown-character message for a character, where it stands and its line in data.nex.
std::string Unknown(const std::string& where) {
  // The text opens with "ERROR: " of its own, the form DNAData uses for its exception, and then
  // adds where the character stands.
  return "ERROR: Unknown character!\nThe character " + where +
         " of data file data.nex, is not a base, an ambiguity code, a gap or a missing-data mark.";
}
const char* kNtax = "Problem reading ntax on dimensions line of Nexus file!";
// Expected both for nchar=0 and for a dimensions line that has ntax but no nchar.
const char* kNchar = "Problem reading nchar on dimensions line of Nexus file!";

INSTANTIATE_TEST_SUITE_P(Files, BrokenFile,
    ::testing::Values(BrokenCase{"NoFile", "<none>", "data file not found: data.nex!"},
        BrokenCase{"Folder", "<none>", "could not read data file data.nex!", "data.nex"},
        BrokenCase{"Empty", "", kEmpty}, BrokenCase{"OnlyWhiteSpace", " \n\t\n", kEmpty},
        BrokenCase{"NoTaxa", kNexusHead + "dimensions ntax=0 nchar=3;\nmatrix\n;\n", kNtax},
        BrokenCase{"NoSites", kNexusHead + "dimensions nchar=0 ntax=2;\nmatrix\n;\n", kNchar},
        BrokenCase{"DimensionsWithoutNchar",
            kNexusHead + "dimensions ntax=2;\nformat datatype=dna;\nmatrix\na A\nb A\n;\n", kNchar},
        BrokenCase{"NoDimensions",
            kNexusHead + "format datatype=dna;\nmatrix\na ACG\nb ACG\n;\nend;\n",
            "Could not find the dimensions line (dimensions ntax=N nchar=M;) of Nexus file!"},
        BrokenCase{"NoMatrix", kNexusHead + "dimensions ntax=2 nchar=3;\nend;\n",
            "Could not find data matrix!"},
        BrokenCase{"NegativeCounts", "-3 5\na ACGTA\n",
            "data.nex line 1: the number of taxa must be at least 1"},
        BrokenCase{"NoSitesPlain", "3 0\na\nb\nc\n",
            "data.nex line 1: the number of sites after the number of taxa must be at least 1"},
        BrokenCase{"CommentBetweenTaxa", "2 3\na ACG\n[second taxon]\nb ACG\n",
            "\nERROR: Confused by comments (i.e. [...]) in datafile.\nPlease remove comments by "
            "exporting "
            "dataset from PAUP* a similar program.\n"},
        BrokenCase{"LabelOf79Characters", "2 2\n" + std::string(79, 'x') + " AC\nb AC\n",
            "problem reading data!\nThe label of taxon 1 (line 2 of data file data.nex) has 79 "
            "characters; at most 78 are allowed."},
        BrokenCase{"FewerTaxaThanDeclared", "3 3\na ACG\nb ACG\n",
            "data.nex: the file ends after 2 of the 3 taxa it declares"},
        BrokenCase{"UnknownLetter", "2 3\na ACX\nb ACG\n",
            Unknown("'X' at column 3 of taxon 1 (a), line 2")},
        BrokenCase{"Digit", "2 3\na ACG\nb AC7\n",
            Unknown("'7' at column 3 of taxon 2 (b), line 3")},
        BrokenCase{"NexusMatrixShorterThanDeclared",
            kNexusHead + "dimensions ntax=2 nchar=4;\nmatrix\nt1 ACG\nt2 ACG\n;\nend;\n",
            "data.nex line 5: taxon t1 has 3 sites, the others 4"},
        BrokenCase{"Truncated", "2 5\na ACGTA\nb AC", "data.nex line 3: taxon b has 2 sites, the others 5"},
        BrokenCase{"FastaUnknownCharacter", ">Homo\nACGT\n>Gorilla\nAC\nAJ\n", 
            Unknown("'J' at column 4 of taxon 2 (Gorilla), line 5")},
        BrokenCase{"FastaRowShort", ">a\nACGT\n>b\nACG\n>c\nACGT\n", 
            "data.nex line 3: taxon b has 3 sites, the others 4"},
        BrokenCase{"FastaDuplicateLabel", ">a\nAC\n>b x\nAC\n>a y\nAG\n", 
            "Taxa 1 and 3 of data file data.nex have the same label \"a\"; every taxon needs a "
            "label of its own!"},
        BrokenCase{"FastaWithoutLabel", ">\nAC\n>b\nAC\n", 
            "data.nex line 1 column 2: a taxon without a label"},
        BrokenCase{"PhylipStrictUnknownCharacter", "2 4\nHomo_sapieACJT\nPan       ACGT\n", 
            Unknown("'J' at column 3 of taxon 1 (Homo_sapie), line 2")},
        BrokenCase{"PhylipInterleavedRowShort", "2 6\na ACG\nb ACT\n\nTT\nGGG\n", 
            "data.nex line 2: taxon a has 5 sites, the others 6"},
        BrokenCase{"TwoTaxaOfOneName", "3 2\na AC\nb AC\na AG\n", 
            "Taxa 1 and 3 of data file data.nex have the same label \"a\"; every taxon needs a "
            "label of its own!"},
        BrokenCase{"PhylipRowsShorterThanDeclared", "2 5\na ACGT\nb ACGT\n", 
            "data.nex line 1: the file declares 5 sites, its rows have 4"},
        BrokenCase{"NexusDuplicateLabel",
            kNexusHead + "dimensions ntax=3 nchar=2;\nmatrix\na AC\nb AC\na AG\n;\nend;\n", 
            "Taxa 1 and 3 of data file data.nex have the same label \"a\"; every taxon needs a "
            "label of its own!"},
        BrokenCase{"NexusUnknownCharacterInQuotedRow",
            kNexusHead + "dimensions ntax=2 nchar=5;\nmatrix\n'Tarsius syrichta' ACGTJ\nb ACGTA\n;\n", 
            Unknown("'J' at column 5 of taxon 1 (Tarsius syrichta), line 5")},
        BrokenCase{"NexusTaxonNotInTaxaBlock",
            "#NEXUS\nbegin taxa; dimensions ntax=2; taxlabels a b; end;\nbegin characters; "
            "dimensions nchar=2; matrix\na AC\nc AC\n;\nend;\n", 
            "data.nex line 5 column 1: taxon c is not among the labels of the TAXA block"},
        BrokenCase{"NexusTaxaBlockCountsDiffer",
            "#NEXUS\nbegin taxa; dimensions ntax=3; taxlabels a b; end;\n", 
            "data.nex line 2: the TAXA block declares ntax=3 but lists 2 labels"},
        BrokenCase{"NexusWithMoreRowsThanDeclared",
            kNexusHead + "dimensions ntax=2 nchar=2;\nmatrix\na AC\nb AC\nc AC\n;\nend;\n", 
            "The data file holds more rows than the 2 taxa it declares: \"c\" follows the row of "
            "taxon 2 (b)!"},
        BrokenCase{"NexusFewerRowsThanNtax",
            kNexusHead + "dimensions ntax=3 nchar=2;\nmatrix\na AC\nb AC\n;\nend;\n", 
            "data.nex line 4: the matrix has 2 rows, but ntax=3"},
        BrokenCase{"NexusInterleavedRowTooLong",
            kNexusHead + "dimensions ntax=2 nchar=3;\nformat interleave;\nmatrix\na AC\nb AC\na "
            "GT\nb G\n;\nend;\n", 
            "data.nex line 8 column 4, taxon a: more than the 3 sites declared"},
        BrokenCase{"NexusProtein",
            kNexusHead + "dimensions ntax=2 nchar=2;\nformat datatype=protein;\nmatrix\na AC\nb "
            "AC\n;\nend;\n", 
            "data.nex line 4 column 17: datatype=protein; ORMEL reads DNA and RNA only"},
        BrokenCase{"NexusUnclosedComment", kNexusHead + "[dimensions ntax=2 nchar=2;\n", 
            "data.nex line 3 column 1: a comment '[' that is never closed"},
        BrokenCase{"NexusUnclosedQuote",
            kNexusHead + "dimensions ntax=2 nchar=2;\nmatrix\n'a AC\nb AC\n;\nend;\n", 
            "data.nex line 5 column 1: a quote ' that is never closed"},
        BrokenCase{"NexusEndsInsideTheBlock", kNexusHead + "dimensions ntax=2 nchar=2;\n", 
            "data.nex: the file ends inside the data block that starts on line 2"},
        BrokenCase{"TruncatedStream", "2 5\na ACGTA b\nAC",
            "The data file ends after 2 of the 5 characters of taxon 2 (b)!"},
        BrokenCase{"UnclosedComment", "2 3\na AC[never closed\nb ACG\n",
            "The data file ends after 2 of the 3 characters of taxon 1 (a)!"},
        BrokenCase{"HugeDeclaredSize", "2000000000 2000000000\na A\n",
            "The data file is too short for the 2000000000 taxa and 2000000000 characters it "
            "declares!"},
        BrokenCase{"NcharBeyondAnyInteger",
            kNexusHead + "dimensions ntax=3 nchar=99999999999999;\nmatrix\na A\n",
            "The data file is too short for the 3 taxa and 2147483647 characters it declares!"},
        BrokenCase{"BinaryLabelAndStates",
            std::string("3 4\n\x01\x02\x80 \xff\xfe\0ACGT ACGT ACGT ACGT\n", 31),
            "data.nex: the file ends after 1 of the 3 taxa it declares"},
        BrokenCase{"BinaryFile",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0",
                20),
            "data.nex is not an alignment ORMEL reads (a Nexus file starts with #NEXUS)"},
        BrokenCase{"NegativeWeight", "2 3\na ACG\nb ACT\n1 -2 1\n",
            "Column weight -2 in data file is not a number of sites!"},
        BrokenCase{"WeightsBeyondAnyInteger", "2 2\na AC\nb AT\n2147483646 5\n",
            "Column weights in data file add up to more sites than can be counted!"},
        // One line per taxon: the long row is named, not the letters the stream layout would
        // make of what follows it.
        BrokenCase{"RowTooLongInSequentialLayout", "3 4\na ACGTA\nb ACGT\nc ACGA\n",
            "data.nex line 2: taxon a has 5 sites, the others 4"},
        BrokenCase{"MoreRowsThanDeclared", "2 3\na ACG\nb ACT\nc ACG\n",
            "The data file holds more rows than the 2 taxa it declares: \"c\" follows the row of "
            "taxon 2 (b)!"},
        BrokenCase{"WeightsLineCutShort", "2 3\na ACG\nb ACT\n5 2\n",
            "Line 4 of data file data.nex holds 2 of the 3 weights of its columns!"},
        BrokenCase{"WeightsLineEndingInAWord", "2 3\na ACG\nb ACT\n0 end\n",
            "Column 2 of the weights in the data file is \"end\", not a whole number!"},
        BrokenCase{"WeightInExponentForm", "2 3\na ACG\nb ACT\n1e5 1 1\n",
            "Column 1 of the weights in the data file is \"1e5\", not a whole number!"},
        BrokenCase{"StateCountsCutShort", "2 3\na ACG\nb ACT\n5 0 2\n4 4\n",
            "Line 5 of data file data.nex holds 2 of the 3 state counts of its columns!"},
        BrokenCase{"TextAfterTheStateCounts", "2 3\na ACG\nb ACT\n5 0 2\n4 4 4\nmore\n",
            "The data file goes on after the state counts of its columns: \"more\"!"},
        BrokenCase{"EveryWeightZero", "2 3\na ACG\nb ACT\n0 0 0\n",
            "Every column weight in data file data.nex is 0: there are no sites to analyse!"},
        BrokenCase{"EveryColumnMissing", "2 3\na N-?\nb ???\n",
            "Every column of the data matrix is missing data!"},
        BrokenCase{"CompressedCopyCannotBeCreated", "2 3\na ACG\nb ACT\n",
            "Error: could not open file \"data.nex.comp\"", nullptr, "data.nex.comp"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Reader, UnwritableCompressedCopyIsReportedAndTheRunGoesOn) {
  const std::string path = Write("d.nex", "2 3\na ACG\nb ACT\n");
  std::error_code error;
  // /dev/full can be opened, but writing to it fails for lack of space. Placing the link under the
  // temporary name makes creation succeed and the writing fail, unlike the folder in the
  // broken-file case, which stops the creation.
  std::filesystem::create_symlink("/dev/full", UniqueTemporaryName(path + ".comp"), error);
  if (error) GTEST_SKIP() << "cannot link to /dev/full: " << error.message();
  std::ostringstream errors;
  // std::cerr has to get its own buffer back before errors goes out of scope. The read in between
  // returns its ErrorException as text, so the line that restores it is still reached.
  std::streambuf* saved = std::cerr.rdbuf(errors.rdbuf());
  HKYData data;
  const std::string message = ReadError(data, path);
  std::cerr.rdbuf(saved);
  // A copy that cannot be completed is reported on std::cerr but does not end the read with an
  // exception.
  EXPECT_EQ(message, "");
  EXPECT_EQ(errors.str(), "\nError saving data to file '" + path + ".comp':  disk full?\n");
  // The matrix in memory is complete all the same: three different columns, three patterns.
  EXPECT_EQ(data.NChar(), 3);
  EXPECT_FALSE(FileExists(path + ".comp"));
  // Asks about the link itself; a check that follows links would look at /dev/full, which exists
  // anyway.
  EXPECT_FALSE(std::filesystem::is_symlink(UniqueTemporaryName(path + ".comp")));
}

// A data folder the run cannot write to (a shared collection): the copy goes beside the output
// files. The blocking folder stands for any reason the copy's creation fails.
TEST_F(Reader, CompressedCopyGoesBesideTheOutputWhenTheDataFolderRefusesIt) {
  std::filesystem::create_directories(dir.File("data"));
  std::filesystem::create_directories(dir.File("out"));
  const std::string path = Write("data/d.phy", "2 3\na ACG\nb ACT\n");
  // A folder under the temporary name keeps the file from being created there, and it works even
  // where the test runs with rights that ignore folder permissions.
  std::filesystem::create_directories(UniqueTemporaryName(path + ".comp"));
  HKYData data;
  console.str("");
  // The third argument is the prefix of the output files. Its folder part decides where the second
  // attempt goes, while the copy keeps the name of the data file: out/d.phy.comp, not
  // out/run.comp.
  ReadData(data, path, dir.File("out/run"));
  EXPECT_FALSE(FileExists(path + ".comp"));
  EXPECT_EQ(FileText(dir.File("out/d.phy.comp")), "2  3\na  ACG\nb  ACT\n1 1 1 \n4 4 4 \n");
  // The check stops at the opening bracket because the system's reason follows there.
  EXPECT_NE(console.str().find("Could not create \"" + path + ".comp\" ("), std::string::npos)
      << console.str();
  EXPECT_NE(console.str().find("Opening file \"" + dir.File("out/d.phy.comp") + "\" for saving..."),
      std::string::npos);

  // Both places refused: the old error, naming the last place tried.
  std::filesystem::create_directories(UniqueTemporaryName(dir.File("out/d.phy.comp")));
  // Removes the copy made by the first read, so that the second one starts without a file at the
  // fallback place.
  std::filesystem::remove(dir.File("out/d.phy.comp"));
  HKYData again;
  try {
    ReadData(again, path, dir.File("out/run"));
    // Reached only if ReadData returns although both places are blocked.
    ADD_FAILURE() << "no error";
  } catch (const ErrorException& error) {
    EXPECT_EQ(error.Message(), "Error: could not open file \"" + dir.File("out/d.phy.comp") + "\"");
  }
}

// The plain layout cannot hold every label a FASTA or Nexus file can: rather than a copy that
// no reader takes back, no copy (the run needs none).
TEST_F(Reader, LabelThePlainLayoutCannotHoldLeavesNoCopy) {
  const std::string path = Write("d.fa", ">[x]\nACG\n>b\nACT\n");
  HKYData data;
  console.str("");
  // Leaving the copy out is not an error: the read succeeds, and the reason goes to the console.
  EXPECT_EQ(ReadError(data, path), "");
  EXPECT_FALSE(FileExists(path + ".comp"));
  EXPECT_NE(console.str().find("The compressed copy of the data is not written: the label \"[x]\" "
                               "would not read back from its plain layout."),
      std::string::npos)
      << console.str();
  EXPECT_EQ(data.NChar(), 3);
}

// --- One real alignment in every layout read: the same patterns in the process, and the same
// score on a fixed tree through the executable. The files were written once by
// data/formats/make-fixtures.py (own writers, Biopython's AlignIO and DendroPy) from
// search/primates8.nex.

// The first line of the run that starts with `prefix`, or "" when none does.
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  // Searching backwards from position 0 can match at the start of the line only, so a prefix in
  // the middle of a line is not taken.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// The score of the fixed tree on `file`, as the run prints it.
std::string InitialScore(const std::string& file) {
  // Has a folder of its own, so the output files of one run cannot meet those of another or the
  // copies made by the calling test.
  ScratchDir dir;
  const std::string name = std::filesystem::path(file).filename().string();
  std::filesystem::copy_file(file, dir.File(name));
  // The tree names taxa by number, so equal scores also require that every layout keeps the taxa
  // in the same order.
  dir.Write("start.tre", "((1,2),(3,4),((5,6),(7,8)));\n");
  dir.Write("ormel.conf",
      Render(With(With(With(kSearchGeneral, "datafname", name), "streefname", "start.tre"),
                 "refinestart", "0"),
          With(kSearchMaster, "stopgen", "0")));
  std::string out;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot stand
  // in a function that returns a string.
  EXPECT_EQ(RunOrmel(dir.Path(), "-b", out), 0) << out;
  // The line is returned as text and compared as such, so scores must agree in each printed digit.
  return LineStartingWith(out, "Initial ln Likelihood: ");
}

class Layout : public Reader, public ::testing::WithParamInterface<const char*> {};

TEST_P(Layout, GivesThePatternsAndScoreOfTheOriginal) {
  static const std::string original = TEST_DATA_DIR "/search/primates8.nex";
  // Static, so that the executable scores the original once in a process and the further layouts
  // reuse the result.
  static const std::string originalScore = InitialScore(original);
  // LineStartingWith gives "" when the line is absent; without this check two failed runs would
  // compare as equal.
  ASSERT_NE(originalScore, "");
  const std::string file = kFixtures + "formats/" + GetParam();
  HKYData expected, data;
  ReadData(expected, Copy(original, "original.nex"));
  ReadData(data, Copy(file, GetParam()));
  // Patterns are compared without their order, and labels are left out, since a strict layout
  // holds just ten characters of each.
  EXPECT_EQ(WeightOfPattern(data), WeightOfPattern(expected));
  EXPECT_EQ(data.NTax(), 8);
  EXPECT_EQ(InitialScore(file), originalScore);
}

INSTANTIATE_TEST_SUITE_P(Primates8, Layout,
    ::testing::Values("own-wrapped.fa", "own-strict-sequential.phy", "own-strict-interleaved.phy",
        "own-relaxed-interleaved.phy", "own-taxa-characters-interleaved.nex",
        "own-data-sequential-spaced.nex", "biopython.fa", "biopython-strict-interleaved.phy",
        "biopython-strict-sequential.phy", "biopython-relaxed.phy", "biopython.nex",
        "dendropy.nex", "dendropy.fa", "dendropy.phy"),
    [](const auto& row) {
      // Test names may not contain '-' or '.', so these become underscores: own-wrapped.fa turns
      // into own_wrapped_fa. File names that differ only in such characters would collide.
      std::string name;
      for (const char c : std::string(row.param)) name += std::isalnum(c) ? c : '_';
      return name;
    });

// Every real shared alignment in the same layouts, written by the fixtures' script at test time: the
// same taxa and patterns as its PHYLIP original. (Equal labels and patterns make equal scores,
// which the primates8 rows above check through the executable.)
class SharedLayout : public Reader, public ::testing::WithParamInterface<const char*> {};

TEST_P(SharedLayout, EveryLayoutGivesThePatternsOfTheOriginal) {
  const std::string source = std::string(SHARED_DIR) + "/data/" + GetParam() + ".nex";
  if (!FileExists(source)) GTEST_SKIP() << "no shared folder beside the repository: " << source;
  // Tries the two imports in a separate interpreter; a result other than 0 means one of them, or
  // python itself, is not there, and the test is skipped instead of failing.
  if (std::system("/usr/bin/python3 -c 'import Bio, dendropy' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-biopython or python3-dendropy not installed";
  // The script writes its files straight into the scratch folder, where the loop below finds them
  // by name.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + kFixtures + "formats/make-fixtures.py " + source +
                            " " + dir.Path() + " 2>/dev/null")
                            .c_str()),
      0);
  HKYData original;
  ReadData(original, Copy(std::string(SHARED_DIR) + "/data/" + GetParam() + ".phy", "original.phy"));
  std::vector<std::string> strictLabels;
  std::set<std::string> prefixes;
  // Cutting labels to ten characters can make two of them equal, and the set then holds fewer
  // entries than there are taxa.
  for (int i = 0; i < original.NTax(); ++i) prefixes.insert(original.TaxonLabel(i).substr(0, 10));
  // One collision changes the labels of the whole file: either all taxa keep their first ten
  // characters, as Homo_sapie for Homo_sapiens, or all are numbered t1, t2 and so on.
  for (int i = 0; i < original.NTax(); ++i)
    strictLabels.push_back(static_cast<int>(prefixes.size()) == original.NTax() ?
                               original.TaxonLabel(i).substr(0, 10) :
                               "t" + std::to_string(i + 1));

  int layouts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    // Keeps to the files of the three writers; original.phy, which lies in the same folder, is
    // passed over.
    if (name.rfind("own-", 0) != 0 && name.rfind("biopython", 0) != 0 &&
        name.rfind("dendropy", 0) != 0)
      continue;
    // Each read adds a .comp file to the folder being listed, and whether the iterator shows files
    // created meanwhile is unspecified. Without this test a copy could be counted as another
    // layout.
    if (name.find(".comp") != std::string::npos) continue;
    SCOPED_TRACE(name);
    HKYData data;
    ASSERT_EQ(ReadError(data, entry.path().string()), "");
    // Patterns must agree in order as well, which the sorting during compression ensures as long
    // as the taxa keep their sequence.
    EXPECT_EQ(AllColumns(data), AllColumns(original));
    EXPECT_EQ(data.Counts(), original.Counts());
    EXPECT_EQ(data.TotalNChar(), original.TotalNChar());
    EXPECT_EQ(Labels(data), name.find("strict") != std::string::npos ? strictLabels : Labels(original));
    // Counted so that a script that wrote nothing, or too little, cannot let the test pass with an
    // empty loop.
    ++layouts;
  }
  // Our six and Biopython's five at least; dendropy refuses the RNA set and labels with '-'.
  EXPECT_GE(layouts, 11);
}

// These names serve both as file names and, unchanged, as test names, so they are limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SharedData, SharedLayout,
    ::testing::Values("primates", "woodmouse", "iqtree_example", "DS1", "DS4", "laurasiatherian",
        "sceloporus", "finch", "replicase", "paml_mtprim9", "beast_dengue4", "phyml_plants22",
        "beast_anolis", "bpp_hiv_gag", "beast_racrabv", "beast_batrabv", "beast_flu1441"),
    [](const auto& row) { return std::string(row.param); });

// --- The real alignments: both layouts, the compressed copy, and counts from the
// independent count above.

struct RealCase {
  // The numbers are sites of the alignment as read, with entirely missing columns included in
  // constant.
  const char* name;
  int constant, informative, autapomorphic;
};

void PrintTo(const RealCase& c, std::ostream* out) { *out << c.name; }

class RealAlignment : public Reader, public ::testing::WithParamInterface<RealCase> {};

TEST_P(RealAlignment, BothLayoutsAndTheCompressedCopyAgreeWithAnIndependentCount) {
  const RealCase& c = GetParam();
  const std::string base = std::string("data/") + c.name;
  const std::string nexus = Copy(PeerFile(base + ".nex"), "a.nex"),
                    plain = Copy(PeerFile(base + ".phy"), "a.phy");
  // Counted from the plain file without the program's reader, coding or classification, so that a
  // mistake there cannot hide in the expected values.
  const IndependentCount expected = CountPlainFile(plain);
  // Checks the independent count against the fixed numbers first; a difference here points to the
  // data file or to the count itself, not to the reader.
  EXPECT_EQ(expected.constant, c.constant);
  EXPECT_EQ(expected.informative, c.informative);
  EXPECT_EQ(expected.autapomorphic, c.autapomorphic);

  HKYData fromNexus, fromPlain, fromCopy;
  ReadData(fromNexus, nexus);
  ReadData(fromPlain, plain);
  for (const HKYData* data : {&fromNexus, &fromPlain}) {
    EXPECT_EQ(data->NConstant(), c.constant);
    EXPECT_EQ(data->NInformative(), c.informative);
    EXPECT_EQ(data->NAutapomorphic(), c.autapomorphic);
    EXPECT_EQ(WeightOfPattern(*data), expected.weightOfColumn);
  }
  ExpectSameData(fromNexus, fromPlain);

  console.str("");
  // The first read of the Nexus file left this copy behind, so that read has to come before this
  // one.
  ReadData(fromCopy, nexus + ".comp");
  EXPECT_NE(console.str().find("Datafile already compressed."), std::string::npos);
  EXPECT_FALSE(FileExists(nexus + ".comp.comp"));
  ExpectSameData(fromCopy, fromNexus);
  EXPECT_EQ(fromCopy.LastConstant(), fromNexus.LastConstant());
  // The entirely missing columns were dropped from the copy, and with them their constants.
  EXPECT_EQ(fromCopy.NConstant(), c.constant - expected.allMissingColumns);
  // Informative and autapomorphic totals stay the same, because an entirely missing column is
  // classed as constant and its removal touches no other class.
  EXPECT_EQ(fromCopy.NInformative(), c.informative);
  EXPECT_EQ(fromCopy.NAutapomorphic(), c.autapomorphic);
}

INSTANTIATE_TEST_SUITE_P(SharedData, RealAlignment,
    ::testing::Values(RealCase{"primates", 377, 391, 130}, RealCase{"DS1", 1576, 296, 77}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
