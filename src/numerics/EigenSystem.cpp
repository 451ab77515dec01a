#include "numerics/EigenSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

// Rows low..high (and the same columns) of the balanced matrix are the part the later
// steps still have to work on; the rows outside it hold eigenvalues that balancing
// isolated by permutation alone.
struct ActiveBlock {
  int low = 0;
  int high = 0;
};

// A 2x2 block whose discriminant lies above -kImaginaryNoise is taken as a real pair (rather
// than from 0 up), so rounding noise in a rate matrix that is similar to a symmetric one
// never makes complex eigenvalues; the same limit decides which eigenvalues get complex
// eigenvectors.
constexpr double kImaginaryNoise = 1e-12;

// Fortran's SIGN(a, b): |a| with the sign of b, positive for b = 0.
double WithSignOf(double magnitude, double sign) {
  return sign >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// (ar + i ai) / (br + i bi), scaled so that neither the products nor the squares overflow.
void ComplexDivide(double ar, double ai, double br, double bi, double& cr, double& ci) {
  const double s = std::fabs(br) + std::fabs(bi);
  const double ars = ar / s, ais = ai / s, brs = br / s, bis = bi / s;
  const double d = brs * brs + bis * bis;
  cr = (ars * brs + ais * bis) / d;
  ci = (ais * brs - ars * bis) / d;
}

// Exchanges row and column `from` with row and column `to` within the part still active
// (columns of rows 0..last, rows of columns first..n-1) and records the exchange.
void Exchange(double** a, int n, int from, int to, int first, int last, double* scale) {
  scale[to] = from;
  if (from == to) return;
  for (int i = 0; i <= last; ++i) std::swap(a[i][from], a[i][to]);
  for (int i = first; i < n; ++i) std::swap(a[from][i], a[to][i]);
}

// Permutes rows and columns that isolate eigenvalues to the ends, then scales the rest by
// powers of 2 (exact in binary arithmetic) until row and column norms are of similar size,
// which keeps the QR iteration's rounding errors proportional to the matrix's own scale.
ActiveBlock Balance(int n, double** a, double* scale) {
  constexpr double kRadix = 2.0, kRadixSquared = kRadix * kRadix;
  int k = 0, l = n - 1;

  // Rows whose off-diagonal part (within columns 0..l) is zero go to the bottom.
  for (bool moved = true; moved;) {
    moved = false;
    for (int j = l; j >= 0; --j) {
      bool isolated = true;
      for (int i = 0; i <= l && isolated; ++i)
        if (i != j && a[j][i] != 0.0) isolated = false;
      if (!isolated) continue;
      Exchange(a, n, j, l, k, l, scale);
      if (l == 0) return {k, l};
      --l;
      moved = true;
      break;
    }
  }
  // Columns whose off-diagonal part (within rows k..l) is zero go to the left.
  for (bool moved = true; moved;) {
    moved = false;
    for (int j = k; j <= l; ++j) {
      bool isolated = true;
      for (int i = k; i <= l && isolated; ++i)
        if (i != j && a[i][j] != 0.0) isolated = false;
      if (!isolated) continue;
      Exchange(a, n, j, k, k, l, scale);
      ++k;
      moved = true;
      break;
    }
  }

  for (int i = k; i <= l; ++i) scale[i] = 1.0;
  for (bool scaled = true; scaled;) {
    scaled = false;
    for (int i = k; i <= l; ++i) {
      double c = 0.0, r = 0.0;
      for (int j = k; j <= l; ++j) {
        if (j == i) continue;
        c += std::fabs(a[j][i]);
        r += std::fabs(a[i][j]);
      }
      if (c == 0.0 || r == 0.0) continue;  // also guards against norms lost to underflow
      const double sum = c + r;
      double f = 1.0;
      for (double g = r / kRadix; c < g; c *= kRadixSquared) f *= kRadix;
      for (double g = r * kRadix; c >= g; c /= kRadixSquared) f /= kRadix;
      // Only a clear reduction of the combined norm is worth another pass. Written so that
      // a NaN norm counts as no reduction: otherwise such a matrix would be rescaled forever.
      if (!((c + r) / f < 0.95 * sum)) continue;
      const double g = 1.0 / f;
      scale[i] *= f;
      scaled = true;
      for (int j = k; j < n; ++j) a[i][j] *= g;
      for (int j = 0; j <= l; ++j) a[j][i] *= f;
    }
  }
  return {k, l};
}

// Reduces rows and columns low..high to upper Hessenberg form by Gaussian elimination with
// the largest element below the subdiagonal as pivot; the multipliers stay in the zeroed
// positions and the pivot rows in `interchange`, for AccumulateHessenberg.
void ReduceToHessenberg(int n, ActiveBlock block, double** a, int* interchange) {
  for (int m = block.low + 1; m <= block.high - 1; ++m) {
    double x = 0.0;
    int pivotRow = m;
    for (int j = m; j <= block.high; ++j)
      if (std::fabs(a[j][m - 1]) > std::fabs(x)) {
        x = a[j][m - 1];
        pivotRow = j;
      }
    interchange[m] = pivotRow;
    if (pivotRow != m) {
      for (int j = m - 1; j < n; ++j) std::swap(a[pivotRow][j], a[m][j]);
      for (int j = 0; j <= block.high; ++j) std::swap(a[j][pivotRow], a[j][m]);
    }
    if (x == 0.0) continue;
    for (int i = m + 1; i <= block.high; ++i) {
      double y = a[i][m - 1];
      if (y == 0.0) continue;
      y /= x;
      a[i][m - 1] = y;
      for (int j = m; j < n; ++j) a[i][j] -= y * a[m][j];
      for (int j = 0; j <= block.high; ++j) a[j][m] += y * a[j][i];
    }
  }
}

// z = the product of the transformations ReduceToHessenberg applied.
void AccumulateHessenberg(
    int n, ActiveBlock block, double** a, const int* interchange, double** z) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) z[i][j] = i == j ? 1.0 : 0.0;
  for (int mp = block.high - 1; mp >= block.low + 1; --mp) {
    for (int i = mp + 1; i <= block.high; ++i) z[i][mp] = a[i][mp - 1];
    const int i = interchange[mp];
    if (i == mp) continue;
    for (int j = mp; j <= block.high; ++j) {
      z[mp][j] = z[i][j];
      z[i][j] = 0.0;
    }
    z[i][mp] = 1.0;
  }
}

// The smallest t = norm * 0.01^k that no longer changes norm when added: a stand-in for a
// zero denominator that is negligible on the matrix's scale.
double NegligibleAgainst(double norm) {
  double t = norm;
  do {
    t *= 0.01;
  } while (norm + t > norm);
  return t;
}

// Back-substitution for the eigenvectors of the quasi-triangular h, then the isolated
// eigenvalues' vectors and the product with the accumulated transformations in z.
void QuasiTriangularVectors(int n, ActiveBlock block, double norm, double** h, const double* wr,
    const double* wi, double** z) {
  double p = 0.0, q = 0.0, r = 0.0, s = 0.0, t = 0.0, w = 0.0, x = 0.0, y = 0.0, zz = 0.0;

  for (int en = n - 1; en >= 0; --en) {
    p = wr[en];
    q = wi[en];
    const int na = en - 1;
    if (q > 0.0) continue;  // handled together with its conjugate in the next column
    if (q >= -kImaginaryNoise) {
      int m = en;
      h[en][en] = 1.0;
      for (int i = en - 1; i >= 0; --i) {
        w = h[i][i] - p;
        r = 0.0;
        for (int j = m; j <= en; ++j) r += h[i][j] * h[j][en];
        if (wi[i] < 0.0) {
          zz = w;
          s = r;
          continue;
        }
        m = i;
        if (wi[i] == 0.0) {
          t = w != 0.0 ? w : NegligibleAgainst(norm);
          h[i][en] = -r / t;
        } else {
          x = h[i][i + 1];
          y = h[i + 1][i];
          q = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i];
          t = (x * s - zz * r) / q;
          h[i][en] = t;
          h[i + 1][en] = std::fabs(x) > std::fabs(zz) ? (-r - w * t) / x : (-s - y * t) / zz;
        }
        // Overflow control: a component so large that 1/t vanishes against it.
        t = std::fabs(h[i][en]);
        if (t != 0.0 && t + 1.0 / t <= t)
          for (int j = i; j <= en; ++j) h[j][en] /= t;
      }
      continue;
    }

    // Complex vector; the last component is chosen imaginary so that the vector matrix
    // stays triangular.
    int m = na;
    if (std::fabs(h[en][na]) > std::fabs(h[na][en])) {
      h[na][na] = q / h[en][na];
      h[na][en] = -(h[en][en] - p) / h[en][na];
    } else {
      ComplexDivide(0.0, -h[na][en], h[na][na] - p, q, h[na][na], h[na][en]);
    }
    h[en][na] = 0.0;
    h[en][en] = 1.0;
    for (int i = na - 1; i >= 0; --i) {
      w = h[i][i] - p;
      double ra = 0.0, sa = 0.0;
      for (int j = m; j <= en; ++j) {
        ra += h[i][j] * h[j][na];
        sa += h[i][j] * h[j][en];
      }
      if (wi[i] < 0.0) {
        zz = w;
        r = ra;
        s = sa;
        continue;
      }
      m = i;
      if (wi[i] == 0.0) {
        ComplexDivide(-ra, -sa, w, q, h[i][na], h[i][en]);
      } else {
        x = h[i][i + 1];
        y = h[i + 1][i];
        double vr = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i] - q * q;
        const double vi = (wr[i] - p) * 2.0 * q;
        if (vr == 0.0 && vi == 0.0)
          vr = NegligibleAgainst(
              norm * (std::fabs(w) + std::fabs(q) + std::fabs(x) + std::fabs(y) + std::fabs(zz)));
        ComplexDivide(
            x * r - zz * ra + q * sa, x * s - zz * sa - q * ra, vr, vi, h[i][na], h[i][en]);
        if (std::fabs(x) > std::fabs(zz) + std::fabs(q)) {
          h[i + 1][na] = (-ra - w * h[i][na] + q * h[i][en]) / x;
          h[i + 1][en] = (-sa - w * h[i][en] - q * h[i][na]) / x;
        } else {
          ComplexDivide(-r - y * h[i][na], -s - y * h[i][en], zz, q, h[i + 1][na], h[i + 1][en]);
        }
      }
      t = std::fmax(std::fabs(h[i][na]), std::fabs(h[i][en]));
      if (t != 0.0 && t + 1.0 / t <= t)
        for (int j = i; j <= en; ++j) {
          h[j][na] /= t;
          h[j][en] /= t;
        }
    }
  }

  for (int i = 0; i < n; ++i)
    if (i < block.low || i > block.high)
      for (int j = i; j < n; ++j) z[i][j] = h[i][j];
  for (int j = n - 1; j >= block.low; --j) {
    const int m = std::min(j, block.high);
    for (int i = block.low; i <= block.high; ++i) {
      double sum = 0.0;
      for (int k = block.low; k <= m; ++k) sum += z[i][k] * h[k][j];
      z[i][j] = sum;
    }
  }
}

// Francis double-shift QR on the Hessenberg matrix h, accumulating into z, then the
// eigenvectors. Returns 0, or the (0-based, never 0) index of the eigenvalue still sought
// when the budget of 30 n iterations for the whole matrix ran out.
int HessenbergQR(int n, ActiveBlock block, double** h, double* wr, double* wi, double** z) {
  const int low = block.low, high = block.high;
  double norm = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = std::max(i - 1, 0); j < n; ++j) norm += std::fabs(h[i][j]);
    if (i < low || i > high) {
      wr[i] = h[i][i];
      wi[i] = 0.0;
    }
  }

  int en = high, iterationsLeft = 30 * n;
  double shift = 0.0, p = 0.0, q = 0.0, r = 0.0, s = 0.0, w = 0.0, x = 0.0, y = 0.0, zz = 0.0;
  while (en >= low) {
    int its = 0;
    const int na = en - 1, enm2 = na - 1;
    for (;;) {
      // A subdiagonal element is negligible when adding it to its neighbours changes nothing.
      int l = en;
      for (; l > low; --l) {
        s = std::fabs(h[l - 1][l - 1]) + std::fabs(h[l][l]);
        if (s == 0.0) s = norm;
        if (s + std::fabs(h[l][l - 1]) == s) break;
      }
      x = h[en][en];
      if (l == en) {  // one root
        h[en][en] = x + shift;
        wr[en] = h[en][en];
        wi[en] = 0.0;
        en = na;
        break;
      }
      y = h[na][na];
      w = h[en][na] * h[na][en];
      if (l == na) {  // two roots
        p = (y - x) / 2.0;
        q = p * p + w;
        zz = std::sqrt(std::fabs(q));
        h[en][en] = x + shift;
        x = h[en][en];
        h[na][na] = y + shift;
        if (q >= -kImaginaryNoise) {
          zz = p + WithSignOf(zz, p);
          wr[na] = x + zz;
          wr[en] = zz != 0.0 ? x - w / zz : wr[na];
          wi[na] = wi[en] = 0.0;
          x = h[en][na];
          s = std::fabs(x) + std::fabs(zz);
          p = x / s;
          q = zz / s;
          r = std::sqrt(p * p + q * q);
          p /= r;
          q /= r;
          for (int j = na; j < n; ++j) {
            zz = h[na][j];
            h[na][j] = q * zz + p * h[en][j];
            h[en][j] = q * h[en][j] - p * zz;
          }
          for (int i = 0; i <= en; ++i) {
            zz = h[i][na];
            h[i][na] = q * zz + p * h[i][en];
            h[i][en] = q * h[i][en] - p * zz;
          }
          for (int i = low; i <= high; ++i) {
            zz = z[i][na];
            z[i][na] = q * zz + p * z[i][en];
            z[i][en] = q * z[i][en] - p * zz;
          }
        } else {
          wr[na] = wr[en] = x + p;
          wi[na] = zz;
          wi[en] = -zz;
        }
        en = enm2;
        break;
      }
      if (iterationsLeft == 0) return en;
      if (its == 10 || its == 20) {
        // Exceptional shift, to break cycles that the ordinary shifts can fall into.
        shift += x;
        for (int i = low; i <= en; ++i) h[i][i] -= x;
        s = std::fabs(h[en][na]) + std::fabs(h[na][enm2]);
        x = y = 0.75 * s;
        w = -0.4375 * s * s;
      }
      ++its;
      --iterationsLeft;

      // Look for two consecutive small subdiagonal elements.
      int m = enm2;
      for (; m >= l; --m) {
        zz = h[m][m];
        r = x - zz;
        s = y - zz;
        p = (r * s - w) / h[m + 1][m] + h[m][m + 1];
        q = h[m + 1][m + 1] - zz - r - s;
        r = h[m + 2][m + 1];
        s = std::fabs(p) + std::fabs(q) + std::fabs(r);
        p /= s;
        q /= s;
        r /= s;
        if (m == l) break;
        const double tst1 = std::fabs(p) * (std::fabs(h[m - 1][m - 1]) + std::fabs(zz) +
                                               std::fabs(h[m + 1][m + 1]));
        if (tst1 + std::fabs(h[m][m - 1]) * (std::fabs(q) + std::fabs(r)) == tst1) break;
      }
      for (int i = m + 2; i <= en; ++i) {
        h[i][i - 2] = 0.0;
        if (i != m + 2) h[i][i - 3] = 0.0;
      }

      // Double QR step on rows l..en and columns m..en.
      for (int k = m; k <= na; ++k) {
        const bool notLast = k != na;
        if (k != m) {
          p = h[k][k - 1];
          q = h[k + 1][k - 1];
          r = notLast ? h[k + 2][k - 1] : 0.0;
          x = std::fabs(p) + std::fabs(q) + std::fabs(r);
          if (x == 0.0) continue;
          p /= x;
          q /= x;
          r /= x;
        }
        s = WithSignOf(std::sqrt(p * p + q * q + r * r), p);
        if (k != m)
          h[k][k - 1] = -s * x;
        else if (l != m)
          h[k][k - 1] = -h[k][k - 1];
        p += s;
        x = p / s;
        y = q / s;
        zz = r / s;
        q /= p;
        r /= p;
        const int lastRow = std::min(en, k + 3);
        if (!notLast) {
          for (int j = k; j < n; ++j) {
            p = h[k][j] + q * h[k + 1][j];
            h[k][j] -= p * x;
            h[k + 1][j] -= p * y;
          }
          for (int i = 0; i <= lastRow; ++i) {
            p = x * h[i][k] + y * h[i][k + 1];
            h[i][k] -= p;
            h[i][k + 1] -= p * q;
          }
          for (int i = low; i <= high; ++i) {
            p = x * z[i][k] + y * z[i][k + 1];
            z[i][k] -= p;
            z[i][k + 1] -= p * q;
          }
        } else {
          for (int j = k; j < n; ++j) {
            p = h[k][j] + q * h[k + 1][j] + r * h[k + 2][j];
            h[k][j] -= p * x;
            h[k + 1][j] -= p * y;
            h[k + 2][j] -= p * zz;
          }
          for (int i = 0; i <= lastRow; ++i) {
            p = x * h[i][k] + y * h[i][k + 1] + zz * h[i][k + 2];
            h[i][k] -= p;
            h[i][k + 1] -= p * q;
            h[i][k + 2] -= p * r;
          }
          for (int i = low; i <= high; ++i) {
            p = x * z[i][k] + y * z[i][k + 1] + zz * z[i][k + 2];
            z[i][k] -= p;
            z[i][k + 1] -= p * q;
            z[i][k + 2] -= p * r;
          }
        }
      }
    }
  }

  if (norm != 0.0) QuasiTriangularVectors(n, block, norm, h, wr, wi, z);
  return 0;
}

// Undoes the balancing on the eigenvectors: the scaling on rows low..high, then the
// permutations, outward from the active block.
void Unbalance(int n, ActiveBlock block, const double* scale, double** z) {
  if (block.high != block.low)
    for (int i = block.low; i <= block.high; ++i)
      for (int j = 0; j < n; ++j) z[i][j] *= scale[i];
  for (int ii = 0; ii < n; ++ii) {
    int i = ii;
    if (i >= block.low && i <= block.high) continue;
    if (i < block.low) i = block.low - 1 - ii;
    const int k = static_cast<int>(scale[i]);
    if (k == i) continue;
    for (int j = 0; j < n; ++j) std::swap(z[i][j], z[k][j]);
  }
}

// The driver: the five steps in order; a non-zero code means the QR iteration failed.
int EigenRG(
    int n, double** a, double* wr, double* wi, double** z, int* interchange, double* scale) {
  const ActiveBlock block = Balance(n, a, scale);
  ReduceToHessenberg(n, block, a, interchange);
  AccumulateHessenberg(n, block, a, interchange, z);
  const int code = HessenbergQR(n, block, a, wr, wi, z);
  if (code != 0) return code;
  Unbalance(n, block, scale, z);
  return 0;
}

}  // namespace

int EigenRealGeneral(
    int n, double** a, double* wr, double* wi, double** z, int* interchange, double* scale) {
  const int rc = EigenRG(n, a, wr, wi, z, interchange, scale);
  if (rc != 0) {
    std::cout << "\nInternal error in 'EigenRealGeneral'.\n";
    char line[32];
    std::snprintf(line, sizeof line, "rc = %d\n", rc);
    std::cout << line << std::flush;
    return 1;
  }
  for (int i = 0; i < n; ++i)
    if (wi[i] != 0.0) return 2;
  return 0;
}

void ComputeCijk(double* c, int n, double** u, double** uInv) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) c[(i * n + j) * n + k] = u[i][k] * uInv[k][j];
}
