/*
 * Turns the bytes of a LAS file into named columns of doubles, in two stages over one buffer. A
 * line cursor first walks the header up to the ~A line, collecting entries as views into that
 * buffer, and the header is then checked as a whole. Only after that does a character scan read
 * the numbers behind it. The scan relies on the check: at least one curve is listed, and VERS and
 * NULL parse as numbers where present. The buffer must outlive the header, while the returned log
 * owns its names and samples.
 */
#include "pybo/las_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <unordered_map>

namespace pybo {
namespace {

// Far beyond any real well; a header or file past these is damaged or hostile, and
// honouring it would only exhaust memory.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{2} << 30;
constexpr double kMaxSamples = 1e8;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_separator(char c) { return is_blank(c) || is_line_end(c); }

// Returns a view into the same characters, so the result lives no longer than the caller's text.
// The casts matter: std::isspace is undefined for negative char values, which bytes past ASCII can
// be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The sizes are compared first because std::equal takes only the start of b and would otherwise
// read past its end.
bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// "\n", "\r\n" and a lone "\r" each end one line.
class LineCursor {
public:
  explicit LineCursor(std::string_view bytes) : rest_(bytes) {}

  // Sets line without its line end and moves past it. For "a\r\nb" the first call finds end 1 and
  // skips 3 bytes, leaving "b"; the "\r\n" counts as one line. A last line without a line end is
  // still returned.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t end = 0;
    while (end < rest_.size() && !is_line_end(rest_[end])) ++end;
    line = rest_.substr(0, end);
    size_t skip = end;
    if (skip < rest_.size()) skip += (rest_[skip] == '\r' && skip + 1 < rest_.size() && rest_[skip + 1] == '\n') ? 2 : 1;
    rest_.remove_prefix(skip);
    ++line_number_;
    return true;
  }

  int line_number() const { return line_number_; }
  std::string_view rest() const { return rest_; }

private:
  std::string_view rest_;
  int line_number_ = 0;
};

// One header line: "MNEM.UNIT  VALUE : DESCRIPTION".
struct Entry {
  std::string_view mnemonic;
  std::string_view value;
  std::string_view description;
};

// "STRT.M 1670.0 : START" gives mnemonic STRT, value 1670.0 and description START. The unit, which
// must touch the dot, is passed over and not kept. A line without a dot is no entry.
std::optional<Entry> split_entry(std::string_view line) {
  const size_t dot = line.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  Entry entry;
  entry.mnemonic = trim(line.substr(0, dot));
  std::string_view after = line.substr(dot + 1);
  size_t unit_end = 0;
  while (unit_end < after.size() && !is_blank(after[unit_end]) && after[unit_end] != ':') ++unit_end;
  after.remove_prefix(unit_end);
  // Values such as times hold colons of their own; the delimiter is the first colon that
  // stands before a blank or the line end, and only failing that the last one.
  size_t colon = std::string_view::npos;
  // In " 13:45 : LOGGED" the colon of 13:45 stands before a digit and is passed over, so the value
  // is 13:45.
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == ':' && (i + 1 == after.size() || is_blank(after[i + 1]))) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) colon = after.rfind(':');
  if (colon == std::string_view::npos) {
    entry.value = trim(after);
  } else {
    entry.value = trim(after.substr(0, colon));
    entry.description = trim(after.substr(colon + 1));
  }
  return entry;
}

// Accepts the text only if the whole of it is one number: "12.5" passes, "12.5 M" does not.
// from_chars ignores the locale but refuses a leading plus, hence its removal.
std::optional<double> to_number(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Header {
  bool has_version_section = false;
  bool has_curve_section = false;
  bool has_data_section = false;
  // Views into the parsed buffer. An entry with an empty value is still set, so check_header
  // refuses an empty VERS, WRAP or NULL instead of treating it as absent.
  std::optional<std::string_view> vers, wrap, strt, stop, step, null_value;
  // Kept whole because the version decides which of its fields holds the name, and the order of
  // the sections is not enforced, so VERS may still be unread here.
  std::optional<Entry> well;
  std::vector<std::string> curves;
};

// A mnemonic that occurs twice in its section keeps the last value.
void read_entry(char section, const Entry& entry, Header& header) {
  const std::string_view name = entry.mnemonic;
  if (section == 'V') {
    if (same_letters(name, "VERS")) header.vers = entry.value;
    if (same_letters(name, "WRAP")) header.wrap = entry.value;
  } else if (section == 'W') {
    if (same_letters(name, "STRT")) header.strt = entry.value;
    if (same_letters(name, "STOP")) header.stop = entry.value;
    if (same_letters(name, "STEP")) header.step = entry.value;
    if (same_letters(name, "NULL")) header.null_value = entry.value;
    if (same_letters(name, "WELL")) header.well = entry;
  }
}

// Reads up to and including the ~A line; the cursor then stands on the first data line.
Header read_header(LineCursor& cursor) {
  Header header;
  char section = 0;
  std::string_view raw;
  while (cursor.next(raw)) {
    if (std::memchr(raw.data(), '\0', raw.size()))
      throw LasError("the file holds binary data, not LAS text");
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '~') {
      // Only the letter after the tilde counts, in either case, so "~Curve Information" opens
      // section C. A bare "~" becomes '?', whose lines are skipped.
      section = line.size() > 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[1]))) : '?';
      if (section == 'V') header.has_version_section = true;
      if (section == 'C') header.has_curve_section = true;
      if (section == 'A') {
        header.has_data_section = true;
        return header;
      }
      continue;
    }
    // Lines of other sections, and those before the first heading, are skipped before splitting
    // because free text there need not have the form of an entry.
    if (section != 'V' && section != 'W' && section != 'C') continue;
    const auto entry = split_entry(line);
    if (!entry)
      throw LasError("line " + std::to_string(cursor.line_number()) + " of the ~" + section +
                     " section is no MNEM.UNIT VALUE : DESCRIPTION entry");
    if (section == 'C') {
      if (entry->mnemonic.empty())
        throw LasError("line " + std::to_string(cursor.line_number()) + " names a curve without a mnemonic");
      header.curves.emplace_back(entry->mnemonic);
    } else {
      read_entry(section, *entry, header);
    }
  }
  return header;
}

// The finiteness test is needed because from_chars also accepts "inf" and "nan", which would upset
// the sample count in check_header.
double header_number(const char* name, std::string_view value) {
  const auto number = to_number(value);
  if (!number || !std::isfinite(*number))
    throw LasError(std::string(name) + " " + in_quotes(value) + " is not a number");
  return *number;
}

// Runs before a data value is read, so an unsupported layout is named as such and does not surface
// as a wrong value count on some data line. parse_las later dereferences the parsed VERS and NULL
// without testing them, which holds only because both were parsed here.
void check_header(const Header& header) {
  if (!header.has_version_section) throw LasError("not a LAS file: it has no ~V section");
  if (header.vers) {
    const auto version = to_number(*header.vers);
    if (!version) throw LasError("VERS " + in_quotes(*header.vers) + " is not a LAS version");
    if (*version >= 3) throw LasError("LAS 3 files are not read (VERS " + std::string(*header.vers) + ")");
  }
  if (header.wrap && !same_letters(*header.wrap, "NO")) {
    if (same_letters(*header.wrap, "YES")) throw LasError("wrapped files (WRAP YES) are not read");
    throw LasError("WRAP " + in_quotes(*header.wrap) + " is neither YES nor NO");
  }
  if (!header.has_curve_section)
    throw LasError(header.has_data_section ? "no ~C section before the ~A section" : "no ~C section");
  if (header.curves.empty()) throw LasError("the ~C section lists no curves");
  if (!header.has_data_section) throw LasError("no ~A section");
  if (header.null_value) header_number("NULL", *header.null_value);
  std::optional<double> strt, stop, step;
  if (header.strt) strt = header_number("STRT", *header.strt);
  if (header.stop) stop = header_number("STOP", *header.stop);
  if (header.step) step = header_number("STEP", *header.step);
  if (strt && stop && step && *step != 0) {
    // STRT 1000, STOP 2000 and STEP 0.5 give 2001 samples. The absolute value lets STEP have
    // either sign, and a quotient that overflows to infinity fails the comparison too. A STEP of 0
    // never gets here, so it causes no division.
    const double samples = std::abs((*stop - *strt) / *step) + 1;
    if (!(samples <= kMaxSamples))
      throw LasError("STRT " + std::string(*header.strt) + ", STOP " + std::string(*header.stop) +
                     " and STEP " + std::string(*header.step) +
                     " describe an absurd number of samples (more than " +
                     std::to_string(static_cast<long long>(kMaxSamples)) + ")");
  }
}

// Counts first and numbers second, since the first occurrence needs a suffix too and only the
// total shows that. DEPT, GR, gr become DEPT, GR:1, gr:2; each name keeps its own spelling while
// the count ignores case.
void number_repeated_mnemonics(std::vector<std::string>& names) {
  std::unordered_map<std::string, int> occurrences;
  for (const auto& name : names) ++occurrences[lower_ascii(name)];
  std::unordered_map<std::string, int> numbered;
  for (auto& name : names) {
    const std::string key = lower_ascii(name);
    if (occurrences[key] > 1) name += ":" + std::to_string(++numbered[key]);
  }
}

// Estimates the rows for reserving memory only; the columns still grow if needed. The count starts
// at 1 for a last line without a line end. The bound by size keeps a file of blank lines from
// reserving a full row for each: 100 bytes and 3 curves allow at most 100 / 6 + 1 = 17 rows.
// curves must not be 0.
size_t expected_rows(std::string_view data, size_t curves) {
  const char line_end = data.find('\n') != std::string_view::npos ? '\n' : '\r';
  size_t lines = 1;
  const char* const end = data.data() + data.size();
  for (const char* p = data.data(); (p = static_cast<const char*>(std::memchr(p, line_end, static_cast<size_t>(end - p)))); ++p)
    ++lines;
  // Every value takes at least a digit and a separator.
  return std::min(lines, data.size() / (2 * curves) + 1);
}

// Cuts the token at 24 characters, so that a long run without separators cannot swell the error
// message.
std::string token_at(const char* p, const char* end) {
  const char* stop = p;
  while (stop < end && !is_separator(*stop) && stop - p < 24) ++stop;
  return std::string(p, stop);
}

std::vector<Array> read_data(std::string_view data, int first_line, size_t curves, double null_value) {
  std::vector<std::vector<double>> columns(curves);
  const size_t rows = expected_rows(data, curves);
  for (auto& column : columns) column.reserve(rows);

  const char* p = data.data();
  const char* const end = p + data.size();
  size_t filled = 0;
  int line = first_line;
  // Accepts a full row or a blank line and refuses a partial one. This is what keeps the columns
  // at one length.
  auto end_row = [&] {
    if (filled != 0 && filled != curves)
      throw LasError("line " + std::to_string(line) + " holds " + std::to_string(filled) +
                     " values; the ~C section lists " + std::to_string(curves) + " curves");
    filled = 0;
  };
  while (p < end) {
    const char c = *p;
    if (is_blank(c)) {
      ++p;
      continue;
    }
    if (is_line_end(c)) {
      end_row();
      p += (c == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
      ++line;
      continue;
    }
    // Must come before the value is stored, as columns[filled] would otherwise lie past the last
    // column.
    if (filled == curves)
      throw LasError("line " + std::to_string(line) + " holds more than the " + std::to_string(curves) +
                     " values the ~C section lists");
    const char* start = c == '+' ? p + 1 : p;
    double value = 0;
    const auto [stop, error] = std::from_chars(start, end, value);
    if (error != std::errc() || (stop < end && !is_separator(*stop)))
      throw LasError("line " + std::to_string(line) + ": " + in_quotes(token_at(p, end)) + " is not a number");
    // Exact comparison is enough because both sides come from the same text conversion: with NULL
    // -999.25, a value written -999.2500 parses to the same double and becomes -9999.
    columns[filled++].push_back(value == null_value ? kPlatformNull : value);
    p = stop;
  }
  // The last line may lack a line end, in which case the loop has not checked its row.
  end_row();

  std::vector<Array> arrays;
  arrays.reserve(curves);
  // Moving the column hands over its storage, so the samples are not copied.
  for (auto& column : columns) arrays.push_back(std::make_shared<const std::vector<double>>(std::move(column)));
  return arrays;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  // Not std::tolower, whose result for bytes past ASCII depends on the process's locale.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

LasLog parse_las(std::string_view bytes) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")
    throw LasError("the file is UTF-16 text; LAS files are read as ASCII or UTF-8");
  if (trim(bytes).empty()) throw LasError("the file is empty");

  LineCursor cursor(bytes);
  const Header header = read_header(cursor);
  check_header(header);

  LasLog log;
  // An absent VERS counts as the newer layout, with the name in the value field.
  if (header.well) {
    // LAS 1.2 kept the text items' values in the description field.
    const bool old_layout = header.vers && *to_number(*header.vers) < 2;
    log.well_name = std::string(old_layout ? header.well->description : header.well->value);
  }
  log.curve_names = header.curves;
  number_repeated_mnemonics(log.curve_names);
  // NaN compares unequal to every number, so a file without a NULL entry has no value replaced.
  const double null_value = header.null_value ? *to_number(*header.null_value)
                                              : std::numeric_limits<double>::quiet_NaN();
  log.columns = read_data(cursor.rest(), cursor.line_number() + 1, header.curves.size(), null_value);
  return log;
}

LasLog read_las_file(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw LasError("cannot read the file: " + error.message());
  if (size > kMaxFileBytes)
    throw LasError("the file holds " + std::to_string(size) + " bytes, more than the " +
                   std::to_string(kMaxFileBytes) + " a well file may hold");
  std::string bytes(static_cast<size_t>(size), '\0');
  std::ifstream in(file, std::ios::binary);
  // Reading fewer bytes than the size announced sets the stream's fail bit, so a file that shrank
  // meanwhile is refused. An empty file passes here and is refused by parse_las.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw LasError("cannot read the file");

  LasLog log = parse_las(bytes);
  // Also covers a WELL entry that is present but blank.
  if (log.well_name.empty()) log.well_name = file.stem().u8string();
  return log;
}

}  // namespace pybo
