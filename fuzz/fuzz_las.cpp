#include "fuzz/fuzz_entries.h"
#include "pybo/las_reader.h"

#include <string_view>

namespace quarlo::fuzz {

void fuzz_las(const std::uint8_t* data, std::size_t size) {
  pybo::LasLog log;
  try {
    log = pybo::parse_las(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const pybo::LasError&) {
    return;
  }
  // The store takes the first column as the depth and pairs every curve with its column.
  if (log.curve_names.empty()) throw FuzzFinding("a well without curves was read");
  if (log.columns.size() != log.curve_names.size())
    throw FuzzFinding(std::to_string(log.curve_names.size()) + " curves were read with " +
                      std::to_string(log.columns.size()) + " columns");
  for (const auto& column : log.columns)
    if (!column || column->size() != log.columns.front()->size())
      throw FuzzFinding("the columns of a well differ in length");
}

}  // namespace quarlo::fuzz
