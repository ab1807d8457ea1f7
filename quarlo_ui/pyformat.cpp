/*
 * Turns numbers, strings, lists and JSON values into the text the scripting tools would show.
 * format_real takes the shortest digits from std::to_chars and lays them out itself, while
 * format_fixed leaves the layout to snprintf; both send non-finite values through one helper so
 * that they read the same. The list functions and format_value build on format_real and
 * quote_text, and format_value calls itself for nested arrays and objects.
 */
#include "quarlo_ui/pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quarlo {

namespace {

std::string non_finite_text(double value) {
  // NaN is tested first because a comparison with it is false and would end in "-inf"; its sign is
  // dropped.
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string format_real(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // -0.0 compares equal to 0.0, so signbit has to tell them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // scientific form gives one layout to take apart: 1234.5 arrives as "1.2345e+03".
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, result.ptr);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and decimal exponent.
  const bool negative = sci[0] == '-';
  const std::size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0));
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  // Fixed notation from 1e-4 up to 1e16, scientific outside.
  if (exponent >= -4 && exponent < 16) {
    // The number of digits before the decimal point: 1234.5 has digits "12345" and exponent 3, so
    // the cut comes after 4 digits. The branch for negative exponents does not use it.
    const auto point = static_cast<std::size_t>(exponent + 1);
    if (exponent < 0) {
      // 0.00012 has digits "12" and exponent -4, which puts three zeros after "0.".
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (digits.size() <= point) {
      out += digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[16];
  // At least two exponent digits, so 1e-05 keeps its zero and 1e+100 grows to three.
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp_buf;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite_text(value);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string quote_text(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // Read as unsigned char so that the bytes of a UTF-8 sequence, 0x80 and up, do not turn negative
  // and pass for control characters; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == quote) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string format_text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(items[i]);
  }
  return out + "]";
}

std::string format_real_list(const std::vector<double>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += format_real(items[i]);
  }
  return out + "]";
}

std::string format_value(const nlohmann::ordered_json& value) {
  using json = nlohmann::ordered_json;
  switch (value.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: return format_real(value.get<double>());
    case json::value_t::string: return quote_text(value.get<std::string>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += format_value(item);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(key) + ": " + format_value(item);
      }
      return out + "}";
    }
    default: return value.dump();
  }
}

}  // namespace quarlo
