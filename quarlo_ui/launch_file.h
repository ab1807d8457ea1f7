#pragma once
// The file that the platform names on the command line when it starts a tool for one of its
// databases and projects, and the command line itself. Plain C++ with no module of the
// workbench behind it, so that the argument-echo program can decode launch files exactly as
// the workbench does without loading any of it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// The platform's data folder, written with single backslashes; the first argument names a
// launch file only when it holds this text, case and backslashes as they are.
inline constexpr std::string_view LAUNCH_FILE_MARKER = "GeoEastData\\DATA\\data";

// The process's arguments, the program first, in the form that opens files: on Windows read
// from the wide command line (argv is ignored there), so that any file name survives; elsewhere
// argv's bytes unchanged.
std::vector<std::filesystem::path> command_line_arguments(int argc, char** argv);

// Whether an argument holds LAUNCH_FILE_MARKER.
bool names_launch_file(const std::filesystem::path& argument);

// Every byte of the file. Throws EnvironmentError naming the file when it is missing, is a
// folder or cannot be read.
std::string read_launch_file(const std::filesystem::path& file);

// The printable runs of a launch file, in file order: each byte outside 32..126 (and "@"
// itself) becomes "@", the text is split at every "@@" from the start, pieces that are empty
// or only spaces are dropped, and the "@"s left in the others are removed.
std::vector<std::string> launch_file_tokens(std::string_view bytes);

struct LaunchProject {
  std::string db_name;
  std::string project_name;
};

// The last two tokens. Throws std::invalid_argument naming the file when it has fewer.
LaunchProject launch_project(const std::filesystem::path& file);

}  // namespace quarlo
