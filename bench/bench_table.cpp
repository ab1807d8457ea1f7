/*
 * Collects rows of cells and lays them out as aligned text. The header is row 0 of the same list
 * as the data, and its length fixes the column count that later rows are checked against and
 * padded to. Layout needs all rows at once: a first pass finds widths and number columns, a second
 * pads and joins the cells.
 */
#include "bench/bench_table.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quarlo::bench {

namespace {

// Characters on screen: UTF-8 continuation bytes take no column.
std::size_t columns_of(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool numeric(const std::string& cell) {
  // Empty cells count as numbers, so gaps do not turn a number column to the left.
  if (cell.empty() || cell == "nan" || cell == "inf" || cell == "-inf") return true;
  const char first = cell.front();
  return std::isdigit(static_cast<unsigned char>(first)) ||
         ((first == '-' || first == '.') && cell.size() > 1);
}

}  // namespace

Table::Table(std::vector<std::string> header) : rows_{std::move(header)} {}

Table& Table::add(std::vector<std::string> cells) {
  if (cells.size() > rows_.front().size())
    throw std::logic_error("a table row of " + std::to_string(cells.size()) + " cells under " +
                           std::to_string(rows_.front().size()) + " columns");
  cells.resize(rows_.front().size());
  rows_.push_back(std::move(cells));
  return *this;
}

std::string Table::text() const {
  std::vector<std::size_t> widths(rows_.front().size(), 0);
  for (const auto& row : rows_)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], columns_of(row[c]));
  std::vector<bool> right(widths.size(), true);
  // Starts below the header, whose words would otherwise make every column left-aligned.
  for (std::size_t r = 1; r < rows_.size(); ++r)
    for (std::size_t c = 0; c < widths.size(); ++c) right[c] = right[c] && numeric(rows_[r][c]);
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string padding(widths[c] - columns_of(row[c]), ' ');
      line += "  " + (right[c] ? padding + row[c] : row[c] + padding);
    }
    // Cuts trailing blanks. For a line of blanks only, npos + 1 wraps to 0 and leaves it empty.
    out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
  }
  return out;
}

void Table::print() const {
  std::fputs(text().c_str(), stdout);
  std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace quarlo::bench
