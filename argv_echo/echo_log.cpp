/*
 * Builds the lines of an argument log and appends them to a file. An argument goes from native
 * path text to code points in argument_text, then through quoted_text and list_notation into a
 * bracketed list, to which argv_line or hex_text_line adds the prefix and the newline. No state is
 * kept between calls: log opens, writes and closes the file each time. It does not create folders,
 * so make_log_folder has to run first when the folder may be missing.
 */
#include "argv_echo/echo_log.h"

#include "quarlo_ui/launch_file.h"

#include <QChar>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace argv_echo {

namespace {

// u8string() gives std::string in C++17 and std::u8string in C++20; copying by iterators compiles
// with both.
std::string display(const std::filesystem::path& file) {
  const auto text = file.u8string();
  return std::string(text.begin(), text.end());
}

// Picks the sequence length by range, then puts the high bits in the lead byte and six bits in
// each following byte. U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The range is not
// checked here: quoted_text sends surrogates and codes above U+10FFFF to escaped instead.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The scripting tools' notion: "Other" and "Separator" characters are not printable, the
// ASCII space excepted.
bool printable(char32_t code) {
  // The space belongs to Separator_Space, so without this line it would be escaped as \x20.
  if (code == U' ') return true;
  if (code > 0x10FFFF) return false;
  switch (QChar::category(code)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return false;
    default:
      return true;
  }
}

std::string escaped(char32_t code) {
  // The longest form is a backslash, the U and eight digits, 10 characters and the terminating
  // null, so 12 bytes hold it.
  char buffer[12];
  if (code < 0x100) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(code));
  } else if (code < 0x10000) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(code));
  }
  return buffer;
}

// The code of the UTF-8 sequence at `at` and its length, or a length of 0 when none starts there.
std::pair<char32_t, std::size_t> utf8_sequence(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1};
  struct Form {
    unsigned char mask, lead_bits, payload;
    std::size_t length;
    char32_t smallest;
  };
  // Each row tells a lead byte by its top bits: 0xC3 & 0xE0 is 0xC0 and picks the first row. The
  // patterns exclude one another, so at most one row matches; a continuation byte such as 0x80
  // matches none.
  static constexpr Form kForms[] = {{0xE0, 0xC0, 0x1F, 2, 0x80}, {0xF0, 0xE0, 0x0F, 3, 0x800}, {0xF8, 0xF0, 0x07, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& candidate : kForms)
    if ((lead & candidate.mask) == candidate.lead_bits) form = &candidate;
  if (!form) return {0, 0};
  const std::size_t length = form->length;
  const char32_t smallest = form->smallest;
  char32_t code = lead & form->payload;
  // A sequence cut off by the end of the text counts as undecodable; this test also keeps the loop
  // below within the bytes.
  if (at + length > bytes.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[at + i]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (next & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // Refuses values written longer than needed: C0 80 decodes to 0, below the 0x80 that two bytes
  // must reach. Encoded surrogates are refused too, which keeps U+DC80..U+DCFF free for the
  // undecodable bytes in argument_text.
  if (code < smallest || code > 0x10FFFF || surrogate) return {0, 0};
  return {code, length};
}

}  // namespace

std::filesystem::path log_path() {
#ifdef _WIN32
  const wchar_t* chosen = _wgetenv(L"QUARLO_ARGV_ECHO_LOG");
#else
  const char* chosen = std::getenv("QUARLO_ARGV_ECHO_LOG");
#endif
  // A variable that is set but empty counts as not set.
  if (chosen && *chosen) return chosen;
  return std::filesystem::u8path(LOG_PATH);
}

void make_log_folder(const std::filesystem::path& log_file) {
  const std::filesystem::path folder = log_file.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!folder.empty()) std::filesystem::create_directories(folder);
}

void log(const std::filesystem::path& log_file, const std::string& line) {
  std::error_code error;
  const auto size = std::filesystem::file_size(log_file, error);
  // file_size fails for a file that does not exist yet; that error counts like size 0, so both
  // cases get the mark.
  const bool starts_file = error || size == 0;
  // Binary mode keeps "\n" from becoming CR LF on Windows; append mode keeps the earlier lines.
  std::ofstream out(log_file, std::ios::binary | std::ios::app);
  if (starts_file) out << "\xEF\xBB\xBF";
  out << line;
  // Closing flushes the buffer, so the test after it also sees a write that fails only at this
  // point.
  out.close();
  if (!out) throw std::runtime_error("cannot write the log " + display(log_file));
}

std::u32string argument_text(const std::filesystem::path& argument) {
  std::u32string text;
#ifdef _WIN32
  const std::wstring& units = argument.native();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low_follows = i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (high && low_follows) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i then skips the low half, which is already used.
      text += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      text += unit;
    }
  }
#else
  const std::string& bytes = argument.native();
  for (std::size_t at = 0; at < bytes.size();) {
    const auto [code, length] = utf8_sequence(bytes, at);
    if (length == 0) {
      text += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(bytes[at]));
      ++at;
    } else {
      text += code;
      at += length;
    }
  }
#endif
  return text;
}

std::string quoted_text(std::u32string_view text) {
  const bool has_single = text.find(U'\'') != std::u32string_view::npos;
  const bool has_double = text.find(U'"') != std::u32string_view::npos;
  // The text it's is put in double quotes and needs no escape; a text with both kinds stays in
  // single quotes and its single quotes are escaped.
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  std::string out;
  append_utf8(out, quote);
  for (const char32_t code : text) {
    if (code == U'\\' || code == quote) {
      out += '\\';
      // The short escapes are tested before printable, because tab, newline and carriage return
      // are control characters and would otherwise come out as \x09, \x0a and \x0d.
      append_utf8(out, code);
    } else if (code == U'\t') {
      out += "\\t";
    } else if (code == U'\n') {
      out += "\\n";
    } else if (code == U'\r') {
      out += "\\r";
    } else if (!printable(code)) {
      out += escaped(code);
    } else {
      append_utf8(out, code);
    }
  }
  append_utf8(out, quote);
  return out;
}

std::string list_notation(const std::vector<std::u32string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

std::string argv_line(const QDateTime& now, const std::vector<std::filesystem::path>& arguments) {
  std::vector<std::u32string> texts;
  for (const auto& argument : arguments) texts.push_back(argument_text(argument));
  return "[" + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() + "] argv=" + list_notation(texts) +
         "\n";
}

std::string hex_text_line(const std::vector<std::string>& tokens) {
  // Tokens hold printable ASCII only, so each byte is its own character.
  std::vector<std::u32string> texts;
  for (const auto& token : tokens) texts.emplace_back(token.begin(), token.end());
  return "hex_text=" + list_notation(texts) + "\n";
}

std::vector<std::string> dump_hex_text(const std::vector<std::filesystem::path>& arguments) {
  // Element 0 is the program itself, so the first argument proper is element 1 and two elements
  // are the least that will do.
  if (arguments.size() < 2) throw std::invalid_argument("no launch file: give its path as the first argument");
  return quarlo::launch_file_tokens(quarlo::read_launch_file(arguments[1]));
}

}  // namespace argv_echo
