#pragma once
#include <initializer_list>
#include <vector>

// A square matrix in the layout the numerical routines take: row pointers into one
// contiguous row-major block.
class TestMatrix {
 public:
  explicit TestMatrix(int order) : n(order), block(order * order, 0.0), rows(order) {
    for (int i = 0; i < n; ++i) rows[i] = block.data() + i * n;
  }
  TestMatrix(int order, std::initializer_list<double> values) : TestMatrix(order) {
    int at = 0;
    for (double v : values) block[at++] = v;
  }
  TestMatrix(const TestMatrix& other) : TestMatrix(other.n) { block = other.block; }
  TestMatrix& operator=(const TestMatrix&) = delete;

  double** Rows() { return rows.data(); }
  double* operator[](int i) { return rows[i]; }
  const double* operator[](int i) const { return rows[i]; }
  int Order() const { return n; }

 private:
  int n;
  std::vector<double> block;
  std::vector<double*> rows;
};
