#pragma once
// The figures of a benchmark as a table of aligned columns.

#include <string>
#include <vector>

namespace quarlo::bench {

class Table {
public:
  explicit Table(std::vector<std::string> header);

  // One row; a row shorter than the header leaves its last columns empty.
  Table& add(std::vector<std::string> cells);

  // Indented by two blanks, each column as wide as its widest cell and two blanks from
  // the next; a column of numbers (cells that begin with a digit, a sign or a point,
  // "nan" and empty ones) aligned right, the others left.
  std::string text() const;
  void print() const;

private:
  std::vector<std::vector<std::string>> rows_;
};

// `value` with `decimals` digits after the point; "nan" for a NaN.
std::string fixed(double value, int decimals = 1);

}  // namespace quarlo::bench
