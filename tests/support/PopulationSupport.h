#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "search/Population.h"
#include "search/RunSettings.h"
#include "support/RunProgram.h"
#include "tree/TreeFixture.h"

// The eight-primate alignment (tests/data_files/search/primates8.nex) as a run reads it:
// summarised, compressed, constant patterns found.
inline void ReadPrimates8(HKYData& data) {
  if (!ReadDataFile(TEST_DATA_DIR "/search/primates8.nex", data))
    throw ErrorException("cannot read the test alignment");
  data.Summarize();
  data.Compress();
  data.FindConstantPatterns();
}

// Populations over the eight primates in a scratch directory (their logs go there), with the
// console kept out of the test log. Each population brings its own context, so nothing is
// reset between tests.
class PrimatesSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLog::Instance().SetConsole(&console);
    ReadPrimates8(data);
  }
  void TearDown() override { MessageLog::Instance().SetConsole(nullptr); }

  // Seeds the population's stream and sets it up with `settings` on `on` (which must outlive
  // it), by default the eight primates.
  void SetUpPopulation(Population& population, const RunSettings& settings, int32_t seed) {
    SetUpPopulation(population, settings, seed, data);
  }
  void SetUpPopulation(
      Population& population, const RunSettings& settings, int32_t seed, HKYData& on) {
    InDirectory here(scratch.Path());
    population.Context().moves.random.SetSeed(seed);
    population.Setup(settings, on);
  }
  // SetUpPopulation, then the starting conditions.
  void StartPopulation(Population& population, const RunSettings& settings, int32_t seed) {
    StartPopulation(population, settings, seed, data);
  }
  void StartPopulation(
      Population& population, const RunSettings& settings, int32_t seed, HKYData& on) {
    SetUpPopulation(population, settings, seed, on);
    InDirectory here(scratch.Path());
    population.SetStartingConditions();
  }
  // One generation as the search makes it.
  void Generation(Population& population) {
    InDirectory here(scratch.Path());
    population.StepGeneration();
  }

  std::ostringstream console;
  ScratchDir scratch;
  HKYData data;
};
