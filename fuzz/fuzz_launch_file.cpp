/*
 * Checks the token rule, the reading back of the file and the choice of database and project
 * against one another on a single input.
 */
#include "fuzz/fuzz_entries.h"
#include "fuzz/scratch_file.h"
#include "quarlo_ui/launch_file.h"

#include <string_view>

namespace quarlo::fuzz {

void fuzz_launch_file(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> tokens = launch_file_tokens(bytes);
  std::size_t length = 0;
  for (const auto& token : tokens) {
    length += token.size();
    for (const char c : token)
      if (c < 32 || c > 126 || c == '@') throw FuzzFinding("a token holds the byte " + std::to_string(c));
  }
  // Tokens are pieces of the input, so together they cannot outgrow it.
  if (length > size) throw FuzzFinding("the tokens hold more characters than the file has bytes");

  const auto file = write_scratch_file(bytes, ".dat");
  if (read_launch_file(file) != bytes) throw FuzzFinding("the launch file did not read back byte for byte");
  LaunchProject project;
  try {
    project = launch_project(file);
  } catch (const std::invalid_argument&) {
    // Refusal is accepted only for fewer than two tokens.
    if (tokens.size() >= 2) throw FuzzFinding("a file of two or more tokens was refused");
    return;
  }
  // The count is tested first, because size() - 2 would wrap around with fewer than two tokens.
  if (tokens.size() < 2 || project.db_name != tokens[tokens.size() - 2] || project.project_name != tokens.back())
    throw FuzzFinding("the database and project are not the last two tokens");
}

}  // namespace quarlo::fuzz
