/*
 * Factors a square matrix in place and reuses the factors to solve linear systems, one right-hand
 * side at a time. InvertMatrix decomposes once, then solves for each column of the identity
 * matrix. The factors and the pivot record belong together, so neither may change between
 * decomposing and solving.
 */
#include "numerics/LinearAlgebra.h"

#include <cmath>
#include <iostream>

int LUDecompose(double** a, int n, double* scale, int* pivot) {
  for (int i = 0; i < n; ++i) {
    double largest = 0.0;
    for (int j = 0; j < n; ++j) largest = std::fmax(largest, std::fabs(a[i][j]));
    if (largest == 0.0) {
      std::cout << "singular matrix in routine LUDecompose" << std::flush;
      return 1;
    }
    scale[i] = 1.0 / largest;
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    double largest = 0.0;
    int chosen = j;
    for (int i = j; i < n; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      // Greater-or-equal: on ties the later row becomes the pivot row.
      const double merit = scale[i] * std::fabs(sum);
      if (merit >= largest) {
        largest = merit;
        chosen = i;
      }
    }
    if (chosen != j) {
      for (int k = 0; k < n; ++k) {
        const double held = a[chosen][k];
        a[chosen][k] = a[j][k];
        a[j][k] = held;
      }
      // Row j's old contents now sit in row chosen, so their scale moves along. scale[j] needs no
      // update, because later columns only weigh rows below j.
      scale[chosen] = scale[j];
    }
    pivot[j] = chosen;
    if (a[j][j] == 0.0) a[j][j] = 1e-20;
    // Dividing by the pivot leaves the multipliers of L below the diagonal. L's own diagonal is an
    // implied 1, which is why the forward pass in LUBackSubstitute divides by nothing.
    if (j < n - 1) {
      const double inverse = 1.0 / a[j][j];
      for (int i = j + 1; i < n; ++i) a[i][j] *= inverse;
    }
  }
  return 0;
}

void LUBackSubstitute(double* b, double** a, int n, const int* pivot) {
  int firstNonZero = -1;  // leading zeros of b contribute nothing to the forward sums
  for (int i = 0; i < n; ++i) {
    const int row = pivot[i];
    double sum = b[row];
    // Replays the row swaps of the decomposition in the same order. The entry displaced from
    // position i is parked at row, which is never before i, so a later step still picks it up.
    b[row] = b[i];
    if (firstNonZero >= 0) {
      for (int k = firstNonZero; k < i; ++k) sum -= a[i][k] * b[k];
    } else if (sum != 0.0) {
      firstNonZero = i;
    }
    b[i] = sum;
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = b[i];
    for (int k = i + 1; k < n; ++k) sum -= a[i][k] * b[k];
    b[i] = sum / a[i][i];
  }
}

int InvertMatrix(int n, double** a, double* column, int* pivot, double** aInv) {
  // The decomposition's row scales are only needed while it runs, so the column vector
  // serves as their storage first.
  const int code = LUDecompose(a, n, column, pivot);
  if (code != 0) return code;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) column[i] = i == j ? 1.0 : 0.0;
    LUBackSubstitute(column, a, n, pivot);
    for (int i = 0; i < n; ++i) aInv[i][j] = column[i];
  }
  return 0;
}
