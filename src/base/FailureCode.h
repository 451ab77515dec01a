#pragma once

// A small integer code raised by the conditional-likelihood code when rescaling cannot keep
// values representable (or no array can be reclaimed). Scoring and branch-length code catch
// it, rescale more often and retry; raised while the pool is being allocated (code 1) it
// reaches the entry point, which reports that memory could not be allocated.
struct FailureCode {
  int code;
};

constexpr int kFailureNoMemory = 1;
