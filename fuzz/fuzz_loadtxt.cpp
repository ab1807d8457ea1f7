/*
 * Runs one input through the table reader under four sets of options and checks each table that
 * comes back. A refusal by std::invalid_argument passes for any set, one by std::out_of_range only
 * for a set that selects columns; other exceptions escape to the caller.
 */
#include "fuzz/fuzz_entries.h"
#include "fuzz/scratch_file.h"
#include "quarlo_ui/services/well_service.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace quarlo::fuzz {
namespace {

std::vector<LoadtxtOptions> option_sets() {
  LoadtxtOptions service;  // how the data service reads a well
  service.skiprows = 1;
  LoadtxtOptions tabs;
  tabs.delimiter = "\t";
  tabs.skipInvVal = "-9999";
  // Copied from the service set, so the one skipped line applies here too, as it does in by_name.
  LoadtxtOptions by_position = service;
  // Asks for the third column before the first, so the selection departs from the file's order.
  by_position.usecols = std::vector<ColumnSelector>{2L, 0L};
  LoadtxtOptions by_name = service;
  // Mixes a name with a position; the name is in lower case, like the keys that check demands.
  by_name.usecols = std::vector<ColumnSelector>{std::string("gr"), 0L};
  by_name.comments = "//";
  return {service, tabs, by_position, by_name};
}

bool has_capital(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool has_white_space(const std::string& text) { return text.find_first_of(" \t\r\n") != std::string::npos; }

void check(const TextTable& table, const LoadtxtOptions& options) {
  if (table.keysCol.empty()) throw FuzzFinding("a table without keys was read");
  if (options.usecols && table.keysCol.size() != options.usecols->size())
    throw FuzzFinding("a selection of " + std::to_string(options.usecols->size()) + " columns gave " +
                      std::to_string(table.keysCol.size()) + " keys");
  for (const auto& key : table.keysCol) {
    if (has_capital(key)) throw FuzzFinding("the key " + key + " is not in lower case");
    // Split on tabs, a key such as "gamma ray" may keep its blank, so this holds only without a
    // delimiter.
    if (!options.delimiter && has_white_space(key)) throw FuzzFinding("the key '" + key + "' holds white space");
  }
  for (const auto& row : table.dataRows) {
    if (row.size() != table.keysCol.size()) throw FuzzFinding("a row of another length than the keys was kept");
    if (!options.delimiter && std::any_of(row.begin(), row.end(), has_white_space))
      throw FuzzFinding("a field split on white space holds white space");
  }
}

}  // namespace

void fuzz_loadtxt(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and reused for later inputs.
  static const std::vector<LoadtxtOptions> options = option_sets();
  const auto file = write_scratch_file(std::string_view(reinterpret_cast<const char*>(data), size), ".txt");
  for (const LoadtxtOptions& option : options) {
    try {
      check(loadtxt(file, option), option);
    } catch (const std::out_of_range&) {
      // Only a selection can name a column that a row lacks.
      if (!option.usecols) throw;
    } catch (const std::invalid_argument&) {
    }
  }
}

}  // namespace quarlo::fuzz
