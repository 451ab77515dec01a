#pragma once
#include <cmath>

// The eigen system of a real general (non-symmetric) matrix and the two kernels that turn
// one into transition probabilities. Matrices are arrays of n row pointers into one
// contiguous row-major block, as in LinearAlgebra.h; nothing here allocates.

// Eigenvalues and eigenvectors of `a` (destroyed) by balancing, reduction to Hessenberg form
// by stabilised elementary similarity transformations, accumulation of those transformations,
// Francis double-shift QR with eigenvectors, and back-transformation. wr and wi receive the
// real and imaginary parts of the eigenvalues; the columns of z the eigenvectors (for a
// complex pair, the column of the eigenvalue with positive imaginary part holds the real part
// of the vector and the next column its imaginary part). `interchange` (n ints) and `scale`
// (n doubles) are work. Returns 0 when every eigenvalue is real, 2 when at least one has a
// non-zero imaginary part, and 1, after printing the driver's code to standard output, when
// the QR iteration did not converge within 30 n iterations (the outputs are then incomplete).
int EigenRealGeneral(
    int n, double** a, double* wr, double* wi, double** z, int* interchange, double* scale);

// c[(i * n + j) * n + k] = u[i][k] * uInv[k][j]: with it a matrix function of A = U D U^-1
// costs one sum over k per element.
void ComputeCijk(double* c, int n, double** u, double** uInv);

// p[i][j] = sum over k of c[(i * n + j) * n + k] * exp(lambda[k] * rate * time); the n
// exponentials go to `expWork` first. Sums that rounding makes negative are stored as 0.
// Inline because it is the inner step of every transition matrix: with the order known at
// the call the compiler unrolls the sums.
inline void ComputePij(const double* c, const double* lambda, double* expWork, double rate,
    double time, int n, double** p) {
  for (int k = 0; k < n; ++k) expWork[k] = std::exp(lambda[k] * rate * time);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double* cij = c + (i * n + j) * n;
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += cij[k] * expWork[k];
      p[i][j] = sum < 0.0 ? 0.0 : sum;
    }
}
