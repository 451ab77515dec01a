#pragma once

// Why a conditional-likelihood computation could not go on. Raised by value as a
// FailureCode; scoring and branch-length code catch kUnrepresentable and kNothingToReclaim,
// rescale more often and retry. Whatever reaches the entry point ends the run with its own
// message.
enum class Failure {
  kNoMemory = 1,          // the pool's arrays could not be allocated
  kNothingToReclaim = 2,  // every array is in use and none can be given back
  kUnrepresentable = 3,   // values fell below what rescaling can keep representable
};

struct FailureCode {
  Failure code;
};
