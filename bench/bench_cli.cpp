/*
 * Reads "--name value" pairs into variables of the caller and wraps a benchmark's run with exit
 * codes. Each option is registered with a closure that converts the text and writes the bound
 * variable; Options::parse finds the closure by name, calls it, and runs the joint checks at the
 * end. Refusals travel as std::invalid_argument, which bench_main turns into the usage text and
 * code 2. The closures hold references, so the bound variables must live at least until parse has
 * returned.
 */
#include "bench/bench_cli.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quarlo::bench {

namespace {

// Text of blanks alone gives an empty string, which list_of then refuses as an empty item.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Looks at values as well as names, so --help counts even where a value is expected.
bool asks_for_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return true;
  return false;
}

}  // namespace

// Accepts the text only if stoll used all of it: "12x" stops at 2 of 3 characters. Overflow and
// text without a number set used to 0, which no non-empty text matches. A leading minus passes the
// digit test so that the comparison with least decides about it.
std::int64_t count_of(const std::string& option, const std::string& text, std::int64_t least) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoll skips leading blanks and takes a sign; a count is digits alone.
  const bool digits =
      !text.empty() && (std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '-');
  if (!digits || used != text.size() || value < least)
    throw std::invalid_argument(option + " takes a whole number of at least " + std::to_string(least) +
                                ", not \"" + text + "\"");
  return value;
}

// "0.001", ".5" and "1e-3" pass; "-1" fails on its first character, "1e999" because stod throws on
// overflow, and "0" because a rate must be above 0.
double rate_of(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double value = 0.0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stod skips leading blanks and reads "nan" and "inf"; a rate is a plain positive number.
  const bool plain = !text.empty() && (std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.');
  if (!plain || used != text.size() || !std::isfinite(value) || value <= 0.0)
    throw std::invalid_argument(option + " takes a number above 0, not \"" + text + "\"");
  return value;
}

std::vector<std::string> list_of(const std::string& option, const std::string& text) {
  const auto refusal = [&] {
    return std::invalid_argument(option + " takes a comma-separated list without empty items, not \"" + text +
                                 "\"");
  };
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    // Trimming comes before the empty test, so "gr, ,dt" is refused while "gr, dt" gives two clean
    // names.
    item = trimmed(item);
    if (item.empty()) throw refusal();
    items.push_back(item);
  }
  // getline drops a last empty item: "a," ends in one too.
  if (items.empty() || text.back() == ',') throw refusal();
  return items;
}

Options& Options::add(const std::string& name, std::function<void(const std::string& value)> set) {
  options_.push_back({name, std::move(set)});
  return *this;
}

// Name and limit are copied into the closure, but the setting is held by reference and written
// only during parse.
Options& Options::count(const std::string& name, std::int64_t& value, std::int64_t least) {
  return add(name, [name, &value, least](const std::string& text) { value = count_of(name, text, least); });
}

Options& Options::rate(const std::string& name, double& value) {
  return add(name, [name, &value](const std::string& text) { value = rate_of(name, text); });
}

Options& Options::counts(const std::string& name, std::vector<std::int64_t>& values, std::int64_t least) {
  return add(name, [name, &values, least](const std::string& text) {
    // The items are collected apart and assigned at the end, so a refused item leaves the setting
    // unchanged.
    std::vector<std::int64_t> read;
    for (const auto& item : list_of(name, text)) read.push_back(count_of(name, item, least));
    values = read;
  });
}

std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : separator) + name;
  return text;
}

void require_curve_count_divides_base_width(const std::string& option,
                                            const std::vector<std::string>& curves) {
  // The empty list is tested first, since a remainder by 0 is undefined. Five curves pass, as 30 %
  // 5 is 0; four leave 2 and are refused.
  if (curves.empty() || 30 % curves.size() != 0)
    throw std::invalid_argument(option + " needs a number of curves that divides 30, got " +
                                std::to_string(curves.size()) + " (" + joined(curves) + ")");
}

Options& Options::list(const std::string& name, std::vector<std::string>& values) {
  return add(name, [name, &values](const std::string& text) { values = list_of(name, text); });
}

Options& Options::text(const std::string& name, std::string& value) {
  return add(name, [name, &value](const std::string& text) {
    if (text.empty()) throw std::invalid_argument(name + " takes a text that is not empty");
    value = text;
  });
}

Options& Options::folder(const std::string& name, std::filesystem::path& value) {
  return add(name, [name, &value](const std::string& text) {
    if (text.empty() || !std::filesystem::is_directory(text))
      throw std::invalid_argument(name + " takes an existing folder; \"" + text + "\" is none");
    value = text;
  });
}

Options& Options::check(std::function<void()> test) {
  checks_.push_back(std::move(test));
  return *this;
}

void Options::parse(int argc, const char* const* argv) const {
  std::set<std::string> given;
  // Names sit at odd positions and values right after them, so the step is two. A value is never
  // looked up as a name, even if it starts with dashes.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    const auto option =
        std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == name; });
    if (option == options_.end()) throw std::invalid_argument("unknown option \"" + name + "\"");
    if (!given.insert(name).second) throw std::invalid_argument(name + " is given twice");
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    // Takes effect at once: when a later option is refused, the earlier settings are already
    // changed.
    option->set(argv[i + 1]);
  }
  // Checks run in the order they were added and only after all options are read, since they look
  // at final values. They also run when no option is given, so defaults have to pass too.
  for (const auto& test : checks_) test();
}

int bench_main(int argc, const char* const* argv, const std::string& program, const std::string& usage,
               const Options& options, const std::function<int()>& run) {
  // Tested before parsing, so --help works next to options that parse would refuse.
  if (asks_for_help(argc, argv)) {
    std::cout << usage;
    return 0;
  }
  try {
    options.parse(argc, argv);
  } catch (const std::invalid_argument& error) {
    std::cerr << program << ": " << error.what() << "\n" << usage;
    return 2;
  }
  // Separate from the parsing above, so a std::invalid_argument thrown by run gives code 1 without
  // the usage text.
  try {
    return run();
  } catch (const std::exception& error) {
    // Brings out the results printed so far before the error message.
    std::cout.flush();
    std::cerr << program << ": " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace quarlo::bench
