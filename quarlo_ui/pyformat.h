#pragma once
// Text renderings that the workbench's console and log lines share with the
// scripting tools its users compare them with: shortest round-trip reals,
// quoted strings and bracketed lists, and "nan"/"inf" never "-nan".

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quarlo {

// Shortest text that reads back as the same double; integral values keep ".0"
// ("1.0", "0.1", "1e-05", "nan", "inf", "-inf").
std::string format_real(double value);

// Fixed-point with the given number of decimals ("0.1235"); non-finite values
// print as "nan", "inf" or "-inf".
std::string format_fixed(double value, int decimals);

// A text in single quotes with backslash escapes ('it''s' becomes "it's" in
// double quotes), as the scripting tools show a string inside a list.
std::string quote_text(const std::string& text);

// "['a', 'b']".
std::string format_text_list(const std::vector<std::string>& items);

// "[1.0, 2.5]".
std::string format_real_list(const std::vector<double>& items);

// A JSON value in the same notation: {'a': 1, 'b': [0.5, 'x'], 'c': None, 'd': True}.
std::string format_value(const nlohmann::ordered_json& value);

}  // namespace quarlo
