#pragma once
// The command line of every benchmark: options of the form `--name value` whose values
// are whole numbers, comma-separated lists, texts or existing folders, and --help.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarlo::bench {

// `text` as a whole number of at least `least`; std::invalid_argument naming the option
// and the text otherwise.
std::int64_t count_of(const std::string& option, const std::string& text, std::int64_t least);

// `text` as a finite real number above 0 (a learning rate); std::invalid_argument naming
// the option and the text otherwise.
double rate_of(const std::string& option, const std::string& text);

// The comma-separated items of `text`, blanks around each removed; std::invalid_argument
// naming the option for an empty item or an empty list.
std::vector<std::string> list_of(const std::string& option, const std::string& text);

// `names` one after the other with `separator` between them.
std::string joined(const std::vector<std::string>& names, const char* separator = ", ");

// std::invalid_argument naming `option` unless the count of `curves` divides the curve
// model's base width of 30 channels.
void require_curve_count_divides_base_width(const std::string& option,
                                            const std::vector<std::string>& curves);

// The options a benchmark takes, each bound to the setting it fills. A setting keeps its
// value when its option is not given.
class Options {
 public:
  Options& count(const std::string& name, std::int64_t& value, std::int64_t least);
  Options& counts(const std::string& name, std::vector<std::int64_t>& values, std::int64_t least);
  Options& rate(const std::string& name, double& value);
  Options& list(const std::string& name, std::vector<std::string>& values);
  Options& text(const std::string& name, std::string& value);
  // The value must name an existing folder.
  Options& folder(const std::string& name, std::filesystem::path& value);

  // A test of the settings together, run after the options are read; the
  // std::invalid_argument it throws refuses the command line.
  Options& check(std::function<void()> test);

  // Fills the settings of the options on the command line, then runs the checks.
  // std::invalid_argument for an unknown or repeated option, an option without its
  // value, a value that does not fit and a failed check.
  void parse(int argc, const char* const* argv) const;

 private:
  struct Option {
    std::string name;
    std::function<void(const std::string& value)> set;
  };
  Options& add(const std::string& name, std::function<void(const std::string& value)> set);

  std::vector<Option> options_;
  std::vector<std::function<void()>> checks_;
};

// A benchmark's main. --help or -h anywhere prints `usage` and gives 0; a command line
// that `options` refuses prints "<program>: <why>" and `usage` to standard error and
// gives 2; an exception from `run` prints "<program>: <what>" and gives 1; otherwise the
// result of `run`.
int bench_main(int argc, const char* const* argv, const std::string& program, const std::string& usage,
               const Options& options, const std::function<int()>& run);

}  // namespace quarlo::bench
