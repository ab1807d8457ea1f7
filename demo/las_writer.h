#pragma once
// Writing a logged well as a LAS 2.0 file, the form in which the store keeps wells.

#include "demo/geology.h"

#include <filesystem>
#include <string>
#include <vector>

namespace demo {

struct LasHeader {
  std::string well_name;  // no WELL entry when empty
  std::string field_name;
  std::string location;
  double bit_size = 8.5;
};

// The file's null value, written where a curve holds NaN.
inline constexpr double kLasNull = -999.25;

// Writes ~V, ~W, ~C, ~P and ~A, one line per depth, LF line ends. Throws std::runtime_error naming the file when it cannot be written.
void write_las_file(const std::filesystem::path& file, const LasHeader& header, const WellLogs& logs);

}  // namespace demo
