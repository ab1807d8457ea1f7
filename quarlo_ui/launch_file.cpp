/*
 * Gets the process's arguments as paths and extracts a database and a project name from a launch
 * file. launch_project chains the steps: the file is read whole, cut into printable tokens, and
 * the last two tokens are the answer.
 */
#include "quarlo_ui/launch_file.h"

#include "quarlo_ui/errors.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace quarlo {

namespace {

constexpr char kNonPrintable = '@';

std::string display(const std::filesystem::path& file) {
  const auto text = file.u8string();
  // The copy by iterators compiles whether u8string gives char or char8_t text.
  return std::string(text.begin(), text.end());
}

[[noreturn]] void unreadable(const std::filesystem::path& file, const std::string& reason) {
  throw EnvironmentError("cannot read the launch file " + display(file) + ": " + reason);
}

}  // namespace

std::vector<std::filesystem::path> command_line_arguments(int argc, char** argv) {
  std::vector<std::filesystem::path> arguments;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CommandLineToArgvW");
  for (int i = 0; i < count; ++i) arguments.emplace_back(std::wstring(wide[i]));
  // The array came from the system and is the caller's to free; the loop above has already copied
  // its strings.
  LocalFree(wide);
#else
  for (int i = 0; i < argc; ++i) arguments.emplace_back(std::string(argv[i]));
#endif
  return arguments;
}

bool names_launch_file(const std::filesystem::path& argument) {
  // Native paths are wide on Windows; the marker is plain ASCII, so widening it character by
  // character is exact.
  const std::filesystem::path::string_type marker(LAUNCH_FILE_MARKER.begin(), LAUNCH_FILE_MARKER.end());
  return argument.native().find(marker) != std::filesystem::path::string_type::npos;
}

std::string read_launch_file(const std::filesystem::path& file) {
  std::error_code error;
  // Some systems let a folder be opened as a stream and fail only on reading. A missing path gives
  // false here and is reported by the open below.
  if (std::filesystem::is_directory(file, error)) unreadable(file, "it is a folder");
  std::ifstream in(file, std::ios::binary);
  if (!in) unreadable(file, std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) unreadable(file, std::strerror(errno));
  return bytes.str();
}

std::vector<std::string> launch_file_tokens(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32 || code > 126) c = kNonPrintable;
  }
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (true) {
    // A single "@" does not split: bytes "A", 0, "B" become "A@B" and then the token "AB". Bytes
    // "DB", 0, 0, 0, "P1" become "DB@@@P1", cut into "DB" and "@P1", which gives "DB" and "P1".
    const std::size_t split = text.find("@@", start);
    const std::string piece = text.substr(start, split == std::string::npos ? std::string::npos : split - start);
    // A piece that keeps a lone "@" of an odd run is not blank, and becomes an empty token.
    if (piece.find_first_not_of(' ') != std::string::npos) {
      std::string token;
      for (char c : piece)
        if (c != kNonPrintable) token += c;
      tokens.push_back(std::move(token));
    }
    if (split == std::string::npos) break;
    start = split + 2;
  }
  return tokens;
}

LaunchProject launch_project(const std::filesystem::path& file) {
  const std::vector<std::string> tokens = launch_file_tokens(read_launch_file(file));
  if (tokens.size() < 2) {
    throw std::invalid_argument("the launch file " + display(file) + " names no database and project: it holds " +
                                std::to_string(tokens.size()) + " printable token(s), two are needed");
  }
  // Counting from the end ignores whatever comes first: tokens "x", "DB", "P1" give database "DB"
  // and project "P1".
  return {tokens[tokens.size() - 2], tokens.back()};
}

}  // namespace quarlo
