/*
 * Builds the whole LAS text in memory, then writes it to disk in one call. Small helpers format
 * numbers and header lines; las_text joins them into the header sections and adds one row per
 * depth through append_row. The order of logs.curves sets the curve entries, the column names and
 * the values of a row, so the loops over it must stay alike. The depth list must not be empty, as
 * its first and last values go into the header.
 */
#include "demo/las_writer.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace demo {
namespace {

// std::to_chars ignores the locale, so the decimal sign stays a point.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string right_aligned(const std::string& text, std::size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// " MNEM.UNIT      VALUE : DESCRIPTION"
std::string entry(const std::string& mnemonic, const std::string& unit, const std::string& value,
                  const std::string& description) {
  // Padding fills but never cuts: a value longer than 22 characters just pushes the colon to the
  // right.
  return " " + padded(mnemonic, 4) + "." + padded(unit, 5) + right_aligned(value, 22) + " : " + description + "\n";
}

void append_row(std::string& text, const WellLogs& logs, std::size_t i) {
  auto append_value = [&](double value, int decimals) {
    // Keeps two values apart even when one fills its 10 characters.
    text += ' ';
    text += right_aligned(fixed(std::isnan(value) ? kLasNull : value, decimals), 10);
  };
  append_value(logs.depth[i], 4);
  for (const Curve& curve : logs.curves) append_value(curve.samples[i], curve.decimals);
  text += '\n';
}

std::string las_text(const LasHeader& header, const WellLogs& logs) {
  std::string text =
      "~Version information\n" + entry("VERS", "", "2.0", "CWLS LOG ASCII STANDARD - VERSION 2.0") +
      entry("WRAP", "", "NO", "ONE LINE PER DEPTH STEP") + "~Well information\n" +
      entry("STRT", "M", fixed(logs.depth.front(), 4), "START DEPTH") +
      entry("STOP", "M", fixed(logs.depth.back(), 4), "STOP DEPTH") +
      entry("STEP", "M", fixed(kDepthStep, 4), "STEP") + entry("NULL", "", fixed(kLasNull, 4), "NULL VALUE") +
      entry("COMP", "", "QUARLO DEMO", "COMPANY");
  if (!header.well_name.empty()) text += entry("WELL", "", header.well_name, "WELL");
  text += entry("FLD", "", header.field_name, "FIELD") + entry("LOC", "", header.location, "LOCATION") +
          entry("SRVC", "", "DEMO_PLATFORM", "SERVICE COMPANY") + "~Curve information\n" +
          entry("DEPT", "M", "", "MEASURED DEPTH");
  for (const Curve& curve : logs.curves) text += entry(curve.mnemonic, curve.unit, "", curve.description);
  text += "~Parameter information\n" + entry("BS", "IN", fixed(header.bit_size, 3), "BIT SIZE") +
          entry("RMF", "OHMM", fixed(0.45, 3), "MUD FILTRATE RESISTIVITY AT 25 DEGC") + "~A  DEPT";
  for (const Curve& curve : logs.curves) text += "  " + curve.mnemonic;
  text += '\n';
  // A value within its width takes 11 characters with its space, so 12 also covers the line end:
  // with 8 curves a row has 100 characters of 108 reserved.
  text.reserve(text.size() + logs.depth.size() * 12 * (logs.curves.size() + 1));
  for (std::size_t i = 0; i < logs.depth.size(); ++i) append_row(text, logs, i);
  return text;
}

}  // namespace

void write_las_file(const std::filesystem::path& file, const LasHeader& header, const WellLogs& logs) {
  const std::string text = las_text(header, logs);
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a failure that shows only then is still caught below, as is a
  // failed open.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

}  // namespace demo
