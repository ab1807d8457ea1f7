#pragma once
// What the argument-echo program writes: one line with the time and its whole command line,
// one line with the tokens of the launch file that its first argument names, both in the list
// notation of the scripting tools, appended to a UTF-8 log that starts with a byte-order mark.

#include <QDateTime>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace argv_echo {

// Where the log goes unless the environment variable QUARLO_ARGV_ECHO_LOG names another file.
inline constexpr const char* LOG_PATH = "I:\\iecopy\\提交代码\\zorl\\quarlo_ui\\argv_echo.log";

std::filesystem::path log_path();

// Creates the log's folder with its missing parents.
void make_log_folder(const std::filesystem::path& log_file);

// Appends `line` as it is (the caller ends it); a new or empty file first gets the UTF-8
// byte-order mark. Throws std::runtime_error naming the file when it cannot be written.
void log(const std::filesystem::path& log_file, const std::string& line);

// An argument as text: on Windows its UTF-16 units, lone surrogates kept; elsewhere its bytes
// read as UTF-8, each byte that does not decode standing for the code U+DC80..U+DCFF.
std::u32string argument_text(const std::filesystem::path& argument);

// A text between quotes with backslash escapes: single quotes, or double quotes when it holds
// a single quote and no double quote; backslash, the quote, \t, \n and \r escaped, every other
// character that is not printable as \xhh, \uhhhh or \Uhhhhhhhh, the rest as UTF-8.
std::string quoted_text(std::u32string_view text);

// "[", the quoted elements joined by ", ", "]".
std::string list_notation(const std::vector<std::u32string>& items);

// "[<yyyy-MM-dd HH:mm:ss>] argv=[...]\n".
std::string argv_line(const QDateTime& now, const std::vector<std::filesystem::path>& arguments);

// "hex_text=[...]\n".
std::string hex_text_line(const std::vector<std::string>& tokens);

// Every token of the file that the first argument names, whatever that argument holds.
// Throws std::invalid_argument when there is no argument, and the reading errors of the file.
std::vector<std::string> dump_hex_text(const std::vector<std::filesystem::path>& arguments);

}  // namespace argv_echo
