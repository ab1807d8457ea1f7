#pragma once
// Reading one well from a LAS 2.0 file (unwrapped, one line per depth step).
//
// Kept apart from the store so that it can be driven on its own, byte buffer in,
// columns out.

#include "pybo/pybo.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pybo {

// The platform's marker for a missing sample; a file's own NULL value is read as this.
inline constexpr double kPlatformNull = -9999.0;

// A file that is not a readable well. The message gives the reason and, where it helps,
// the line; the caller adds the file name.
class LasError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct LasLog {
  std::string well_name;                 // the WELL entry, or what the caller fills in
  // Mnemonics as the file spells them, the depth first. A mnemonic that occurs more than
  // once in any letter case has ":1", ":2", ... on each occurrence, in the ~C order, as
  // lasio names them: the data service keys curves in lower case and would keep one only.
  std::vector<std::string> curve_names;
  std::vector<Array> columns;            // one per curve, all of one length
};

// The key under which the stand-in compares well names and mnemonics: ASCII letters in
// lower case, as the data service keys wells and curves.
std::string lower_ascii(std::string_view text);

// Parses the bytes of a whole file. well_name stays empty when the file has no WELL entry.
// Throws LasError.
LasLog parse_las(std::string_view bytes);

// Reads and parses one file. Without a WELL entry the well is named after the file name
// without its ending. Throws LasError, also when the file cannot be read.
LasLog read_las_file(const std::filesystem::path& file);

}  // namespace pybo
