#pragma once

// Dense linear algebra on small square matrices of any order n. A matrix is an array of n
// row pointers into one contiguous row-major block, indexed a[i][j] (row i, column j).
// Nothing here allocates: every work array is the caller's. Routines that receive a matrix
// may overwrite it; a caller that still needs it passes a copy.

// Crout's LU decomposition with implicit partial pivoting (each row equilibrated by its
// largest element when choosing pivots). `a` is replaced by its L and U factors; `pivot[j]`
// records the row swapped into place j. `scale` is n doubles of work. Returns 0, or 1 after
// printing "singular matrix in routine LUDecompose" when a row is entirely zero. A pivot
// that becomes exactly 0 is replaced by 1e-20 so that the caller still gets finite factors.
int LUDecompose(double** a, int n, double* scale, int* pivot);

// Solves A x = b with the factors and pivot record of LUDecompose; b becomes x.
void LUBackSubstitute(double* b, double** a, int n, const int* pivot);

// aInv = A^-1, column by column. `a` is destroyed; `column` (n doubles) and `pivot` (n ints)
// are work. Returns 0, or the code of LUDecompose, in which case aInv is left untouched.
int InvertMatrix(int n, double** a, double* column, int* pivot, double** aInv);
