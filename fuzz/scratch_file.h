#pragma once
// For readers that take a path: one file per process, rewritten with each input.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarlo::fuzz {

// Writes `bytes` to this process's scratch file of the given ending and returns its path.
// The file's folder is removed when the process ends.
std::filesystem::path write_scratch_file(std::string_view bytes, const std::string& ending);

}  // namespace quarlo::fuzz
