/*
 * Loads the wells of a project, from the platform or from a folder of text tables, and hands their
 * curves out as float matrices. Both sources fill the same two maps under lower-cased well names:
 * the well objects, and per well a curve map whose "md" entry is the depth. get_curves_data turns
 * one curve map into a matrix, and get_dataset, load and process build on it. The text route goes
 * through loadtxt, which detects the encoding, decodes the whole file strictly and then splits it
 * line by line.
 */
#include "quarlo_ui/services/well_service.h"

#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/pyformat.h"

#include <uchardet/uchardet.h>

#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>

namespace quarlo {
namespace {

namespace fs = std::filesystem;

// Goes through QString so that letters outside ASCII are lowered too, which a byte-wise tolower
// would not do in UTF-8.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// One shared empty array, so that a well without curves still has a non-null depth of zero
// samples.
const pybo::Array& empty_array() {
  static const pybo::Array empty = std::make_shared<const std::vector<double>>();
  return empty;
}

// Passes a platform object through and turns a null one into an EnvironmentError that names it, so
// callers can dereference the result at once.
template <class T>
T require(T object, const std::string& what) {
  if (!object) throw EnvironmentError("平台未返回" + what);
  return object;
}

// One well's curve map: each curve under its lower-cased name, then the depths of the
// first curve under "md". A well without curves keeps an empty depth.
CurveMap load_well_curves(const std::string& well_name, const pybo::PyBOWell& well) {
  CurveMap curves;
  std::shared_ptr<pybo::PyBOWellCurve> first;
  for (const auto& uid : well.listUIDsOfWellCurve()) {
    auto curve = require(well.getWellCurve(uid), "井 " + well_name + " 的曲线 " + uid);
    curves.set(lower(curve->getName()), require(curve->getDataArray(), "井 " + well_name + " 的曲线 " + uid + " 的数据"));
    // Moving is fine here because the curve's name and data have already been taken; later curves
    // leave first alone.
    if (!first) first = std::move(curve);
  }
  curves.set("md", first ? require(first->getVerArray(), "井 " + well_name + " 的深度") : empty_array());
  return curves;
}

// Sorts a copy so that the printed order does not depend on how the set stores its names. The
// empty set is "set()" because "{}" would read as an empty dictionary in Python.
std::string format_name_set(const WellNameSet& names) {
  if (names.empty()) return "set()";
  const std::set<std::string> sorted(names.begin(), names.end());
  std::string text = "{";
  for (const auto& name : sorted) text += (text.size() > 1 ? ", " : "") + quote_text(name);
  return text + "}";
}

// Names that start with a dot are left out, so a file called just ".txt" is no table. On Windows
// the ending matches in either letter case; elsewhere "A1.TXT" is passed over.
bool is_text_table_name(const std::string& file_name) {
  if (file_name.empty() || file_name.front() == '.' || file_name.size() < 4) return false;
  std::string ending = file_name.substr(file_name.size() - 4);
#ifdef _WIN32
  std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
#endif
  return ending == ".txt";
}

// A field of a text table as a 32-bit float, as the scripting tools read numbers: an
// optional sign, decimal or exponent notation, "nan" and "inf".
double parse_float32(const std::string& field, const fs::path& file, const std::string& key) {
  const char* begin = field.data();
  const char* end = begin + field.size();
  // from_chars accepts no leading plus, so one is dropped. "+-5" keeps its plus and is then
  // refused instead of being read as -5.
  if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
  double value = 0.0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // The whole field was a number, but one too large or too small for a double; strtod still gives
  // a value for it, such as infinity for "1e400". Trailing text as in "12abc" leaves stop short of
  // end and throws below.
  if (error == std::errc::result_out_of_range && stop == end)
    value = std::strtod(field.c_str(), nullptr);
  else if (error != std::errc() || stop != end || begin == end)
    throw std::invalid_argument(file.u8string() + ": " + quote_text(field) + " in column " + key + " is not a number");
  // Rounds to 32 bits and widens again, so the stored double carries the float's precision: "0.1"
  // becomes about 0.100000001.
  return static_cast<double>(static_cast<float>(value));
}

// Python's notion of white space, which splits the fields of a text table.
bool is_white_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::vector<QString> split_fields(const QString& line, const std::optional<QString>& delimiter) {
  std::vector<QString> fields;
  if (delimiter) {
    // With a delimiter, empty fields count: "1,,3" split at "," gives three fields, and a blank
    // line gives one empty field. White-space splitting below gives none for a blank line, a
    // difference loadtxt depends on.
    const QString content = line.endsWith(u'\n') ? line.chopped(1) : line;
    for (const auto& field : content.split(*delimiter, Qt::KeepEmptyParts)) fields.push_back(field);
    return fields;
  }
  qsizetype start = -1;
  // Runs one step past the last character so that a field reaching the end of the line is closed
  // too; the size test comes first and keeps line[i] from being read there.
  for (qsizetype i = 0; i <= line.size(); ++i) {
    const bool space = i == line.size() || is_white_space(line[i].unicode());
    if (space && start >= 0) {
      fields.push_back(line.mid(start, i - start));
      start = -1;
    } else if (!space && start < 0) {
      start = i;
    }
  }
  return fields;
}

// The lines of a text, each ending in one '\n' where the file had LF, CR LF or CR.
class LineReader {
public:
  explicit LineReader(const QString& text) : text_(text) {}

  std::optional<QString> next() {
    if (position_ >= text_.size()) return std::nullopt;
    const qsizetype start = position_;
    while (position_ < text_.size() && text_[position_] != u'\n' && text_[position_] != u'\r') ++position_;
    QString line = text_.mid(start, position_ - start);
    if (position_ < text_.size()) {
      // CR LF is stepped over as one ending; otherwise its LF would come back as an extra blank
      // line.
      if (text_[position_] == u'\r' && position_ + 1 < text_.size() && text_[position_ + 1] == u'\n') ++position_;
      ++position_;
      line += u'\n';
    }
    // Counts the lines handed out, header and skipped lines included, so loadtxt can name the line
    // in its errors.
    ++number_;
    return line;
  }
  int number() const { return number_; }

private:
  // Held by reference: the text must outlive the reader.
  const QString& text_;
  qsizetype position_ = 0;
  int number_ = 0;
};

std::string read_bytes(const fs::path& file, std::size_t limit) {
  // Checked before opening because some systems open a folder as a stream without complaint and
  // fail only on reading.
  if (fs::is_directory(file)) throw EnvironmentError("cannot read " + file.u8string() + ": it is a folder");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EnvironmentError("cannot read " + file.u8string() + (fs::exists(file) ? "" : ": no such file"));
  std::string bytes;
  char buffer[65536];
  // A short last block sets the stream's fail state, yet gcount still tells how many bytes
  // arrived, so the loop goes by the count. Whole blocks can overshoot the limit; the resize below
  // cuts the surplus.
  while (bytes.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0)
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw EnvironmentError("cannot read " + file.u8string());
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

QString decode_strictly(const fs::path& file, const std::optional<std::string>& encoding) {
  const std::string bytes = read_bytes(file, std::numeric_limits<std::size_t>::max());
  // Stateless makes a character cut off at the end of the data an error instead of something kept
  // for a later call.
  QStringDecoder decoder = encoding ? QStringDecoder(encoding->c_str(), QStringConverter::Flag::Stateless)
                                    : QStringDecoder(QStringConverter::System, QStringConverter::Flag::Stateless);
  if (!decoder.isValid()) throw std::invalid_argument(file.u8string() + ": unknown text encoding " + *encoding);
  // The decoder's result is converted only when it is stored in the QString, so hasError has to be
  // asked after this line.
  QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (decoder.hasError())
    throw std::invalid_argument(file.u8string() + ": bytes that do not decode as " +
                                (encoding ? *encoding : std::string("the system encoding")));
  return text;
}

std::string format_usecols(const std::optional<std::vector<ColumnSelector>>& usecols) {
  if (!usecols) return "None";
  std::string text = "[";
  for (const auto& entry : *usecols) {
    if (text.size() > 1) text += ", ";
    text += std::holds_alternative<long>(entry) ? std::to_string(std::get<long>(entry)) : quote_text(std::get<std::string>(entry));
  }
  return text + "]";
}

// loadtxt lowers the header names but not the data fields, which keep their letter case for the
// comparison with skipInvVal.
std::vector<std::string> to_texts(const std::vector<QString>& fields, bool lower_case) {
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const auto& field : fields) texts.push_back((lower_case ? field.toLower() : field).toStdString());
  return texts;
}

}  // namespace

void ensure_well_service_loaded() {
  static std::once_flag loaded;
  std::call_once(loaded, ensure_project_picker_loaded);
}

std::string WELL_TEXT_FOLDER = "well_texts";

// The set-up runs before anything is loaded, and the whole load happens in here: a constructor
// that returns leaves a filled service, and one that throws leaves no object.
WellService::WellService(std::optional<std::string> db_name, std::optional<std::string> project_name, bool is_my)
    : db_name_(std::move(db_name)), project_name_(std::move(project_name)) {
  ensure_well_service_loaded();
  _init_objs(is_my);
}

void WellService::_init_objs(bool is_my) {
  if (is_my) {
    _init_objs_my();
    return;
  }
  // One absent name is enough to open the chooser, and its answer then replaces both names,
  // including one that was given.
  if (!db_name_ || !project_name_) {
    const ProjectSelection selection = show_CPyBOProjectDialog();
    bo_project_ = selection.project;
    db_name_ = selection.db_name;
    project_name_ = selection.project_name;
    if (!bo_project_) throw EnvironmentError("未选择数据库和项目");
  } else {
    const auto root = pybo().systemRootInstance(*db_name_);
    if (!root) throw EnvironmentError("无法连接到数据库 " + *db_name_);
    bo_project_ = root->getProject(*project_name_);
    if (!bo_project_) throw EnvironmentError("无法获取项目 " + *project_name_);
  }
  for (const auto& well : bo_project_->listWell()) {
    const std::string platform_name = require(well, "项目 " + bo_project_->getName() + " 的井")->getName();
    // For wells "A1" and "a1" the key is "a1" both times; the one listed first keeps it and the
    // second is reported and left out.
    const std::string name = lower(platform_name);
    // The platform keeps its names apart in letter case; one key for two wells would lose one.
    if (const auto* first = boWells_obj_.find(name)) {
      std::cerr << "[WellService] 项目 " << bo_project_->getName() << " 的井 " << quote_text(platform_name)
                << " 与先列出的井 " << quote_text((*first)->getName()) << " 小写后同名，未载入" << std::endl;
      continue;
    }
    boWells_obj_.set(name, well);
  }
  // Curves are read in a second pass over the wells that were kept, so nothing is loaded for a
  // well left out above.
  for (const auto& [name, well] : boWells_obj_) boWells_curve_obj_.set(name, load_well_curves(name, *well));
}

// Text-folder mode: each table becomes a well named after its file, so "A1.txt" gives "a1". No
// project is opened, and bo_project_ is not set on this route.
void WellService::_init_objs_my() {
  for (const auto& entry : fs::directory_iterator(fs::u8path(WELL_TEXT_FOLDER))) {
    const fs::path& file = entry.path();
    if (!is_text_table_name(file.filename().u8string()) || entry.is_directory()) continue;
    const std::string well = lower(file.stem().u8string());
    LoadtxtOptions options;
    // The first line is passed over and the second one holds the column names.
    options.skiprows = 1;
    const TextTable table = loadtxt(file, options);
    CurveMap curves;
    for (std::size_t k = 0; k < table.keysCol.size(); ++k) {
      const std::string& key = table.keysCol[k];
      auto column = std::make_shared<std::vector<double>>();
      column->reserve(table.dataRows.size());
      // row[k] stays in range because loadtxt keeps only rows with as many fields as keysCol has
      // names.
      for (const auto& row : table.dataRows) column->push_back(parse_float32(row[k], file, key));
      // The depth column takes the name "md", under which get_curves_data looks for the depth.
      curves.set(key == "depth" ? "md" : key, std::move(column));
    }
    // There is no platform object for this well; the null entry is there so that list_wells finds
    // the name. Code that walks boWells_obj_ must not dereference it in this mode.
    boWells_obj_.set(well, nullptr);
    boWells_curve_obj_.set(well, std::move(curves));
  }
}

std::vector<std::string> WellService::list_wells() const {
  // Collected on the first call and reused by later ones; an empty result is collected again each
  // time.
  if (_stat_all_wells.empty())
    for (const auto& entry : boWells_obj_) _stat_all_wells.insert(entry.first);
  return {_stat_all_wells.begin(), _stat_all_wells.end()};
}

std::vector<std::string> WellService::list_curves() const {
  if (_stat_all_curves.empty()) {
    for (const auto& entry : boWells_curve_obj_)
      for (const auto& curve : entry.second) _stat_all_curves.insert(curve.first);
    // "md" is the depth the loaders give a well, not a measured curve, so it is not listed.
    _stat_all_curves.erase("md");
  }
  return {_stat_all_curves.begin(), _stat_all_curves.end()};
}

std::vector<std::string> WellService::get_well_curves(const std::string& well_name) const {
  return boWells_curve_obj_.at(lower(well_name)).keys();
}

// The matrix has one row per entry of use_keys, in that order, and one column per depth sample.
// The well name is lowered here but the keys are looked up as given, so they have to be in the
// lower case the loaders store.
WellCurveMatrix WellService::get_curves_data(const std::string& well_name, const std::vector<std::string>& use_keys,
                                             std::optional<double> null_value) const {
  const std::string name = lower(well_name);
  const CurveMap& curves = boWells_curve_obj_.at(name);
  std::vector<std::size_t> positions;
  // Only the rows found are noted. With three keys, the middle one absent and 100 samples, the
  // result is 3 by 100 and row 1 stays NaN.
  for (std::size_t i = 0; i < use_keys.size(); ++i)
    if (curves.contains(use_keys[i])) positions.push_back(i);
  const pybo::Array& depth = curves.at("md");
  if (positions.empty())
    throw std::invalid_argument("well " + name + " holds none of the requested curves " + format_text_list(use_keys));

  const std::size_t samples = depth ? depth->size() : 0;
  CurveMatrix matrix{use_keys.size(), samples,
                     std::vector<float>(use_keys.size() * samples, std::numeric_limits<float>::quiet_NaN())};
  for (const std::size_t i : positions) {
    const pybo::Array& array = *curves.find(use_keys[i]);
    const std::size_t length = array ? array->size() : 0;
    // The copy below writes a curve's full length into a row of samples values, so a longer curve
    // would run into the next row or past the end, and a null array could not be read.
    if (!array || !depth || length != samples)
      throw std::invalid_argument("well " + name + ": curve " + use_keys[i] + " has " + std::to_string(length) +
                                  " samples, its depth has " + std::to_string(samples));
    std::transform(array->begin(), array->end(), matrix.row(i), [](double v) { return static_cast<float>(v); });
  }
  if (null_value) {
    // The null value is rounded to float as the data was. Compared as a double, 0.1 would never
    // equal a stored 0.1f.
    const float null = static_cast<float>(*null_value);
    for (float& v : matrix.values)
      if (v == null) v = std::numeric_limits<float>::quiet_NaN();
  }
  return {depth, std::move(matrix)};
}

std::pair<WellNameSet, WellNameSet> WellService::dataset_filter(const std::vector<std::string>& use_keys) const {
  WellNameSet kept, others;
  for (const auto& [name, curves] : boWells_curve_obj_) {
    // C++17 lets no lambda capture a structured binding.
    const CurveMap& well_curves = curves;
    // all_of is true for an empty list, so without keys each well counts as kept.
    const bool holds_all = std::all_of(use_keys.begin(), use_keys.end(),
                                       [&](const std::string& key) { return well_curves.contains(key); });
    (holds_all ? kept : others).insert(name);
  }
  std::cout << "只有以下井含有所有指定曲线：" << format_name_set(kept) << "\n"
            << "其他井将被过滤：" << format_name_set(others) << std::endl;
  return {kept, others};
}

OrderedMap<CurveMatrix> WellService::get_dataset(const std::vector<std::string>& use_keys, bool filter_wells) const {
  std::vector<std::string> wells;
  if (filter_wells) {
    const WellNameSet kept = dataset_filter(use_keys).first;
    wells.assign(kept.begin(), kept.end());
  } else {
    wells = list_wells();
  }
  OrderedMap<CurveMatrix> dataset;
  // With the filter, each well holds all the keys. Without it, a missing curve becomes a NaN row,
  // and a well with none of the keys makes get_curves_data throw, which ends the whole call.
  for (const auto& well : wells) dataset.set(well, get_curves_data(well, use_keys).curves);
  return dataset;
}

// Replaces the well's whole curve map instead of merging into it, so data_dict must bring its own
// "md". Matrices that load() has already built stay as they are; load() has to run again before
// process() works on the new curves.
void WellService::set_well_data_to_DS(const std::string& well_name, CurveMap data_dict) {
  boWells_curve_obj_.set(lower(well_name), std::move(data_dict));
}

void WellService::reset_boWell_curves_obj(const std::string& well_name, CurveMap data_dict) {
  set_well_data_to_DS(well_name, std::move(data_dict));
}

void WellService::load() {
  // The keys include "md", so the depth is a row of each matrix as well. A well loaded without
  // curves gives one row of zero samples.
  for (const auto& [name, curves] : boWells_curve_obj_) boWells_.set(name, get_curves_data(name, curves.keys()).curves);
}

OrderedMap<CurveMatrix> WellService::process(const std::function<CurveMatrix(const CurveMatrix&)>& func,
                                             const std::optional<std::vector<std::string>>& target_wells) {
  if (boWells_.empty()) load();
  WellNameSet wells;
  if (target_wells) {
    // Names are matched as given against the loaded wells; unknown ones are dropped without a
    // message, and the set removes repeats.
    for (const auto& well : *target_wells)
      if (boWells_.contains(well)) wells.insert(well);
  } else {
    for (const auto& entry : boWells_) wells.insert(entry.first);
  }
  OrderedMap<CurveMatrix> results;
  for (const auto& well : wells) {
    // Caught per well, so one failing call costs only that well its entry in the results while the
    // others still run.
    try {
      results.set(well, func(boWells_.at(well)));
    } catch (const std::exception& error) {
      std::cout << "[WARN] 处理井 " << well << " 失败: " << error.what() << std::endl;
    }
  }
  return results;
}

std::optional<std::string> detect_encoding(const fs::path& file_path) {
  // A sample from the start of the file is enough for a guess and keeps large files cheap;
  // decode_strictly later reads the whole file.
  const std::string head = read_bytes(file_path, 20000);
  const std::unique_ptr<uchardet, decltype(&uchardet_delete)> detector(uchardet_new(), uchardet_delete);
  uchardet_handle_data(detector.get(), head.data(), head.size());
  uchardet_data_end(detector.get());
  const std::string charset = uchardet_get_charset(detector.get());
  // An empty name means that the detector reached no verdict; decode_strictly then uses the system
  // encoding.
  if (charset.empty()) return std::nullopt;
  return charset;
}

TextTable loadtxt(const fs::path& fname, const LoadtxtOptions& options) {
  const auto encoding = detect_encoding(fname);
  const std::string path = fname.u8string();
  if (options.skiprows < 0)
    throw std::invalid_argument(path + ": skiprows must be 0 or more, not " + std::to_string(options.skiprows));
  if (options.delimiter && options.delimiter->empty()) throw std::invalid_argument(path + ": empty delimiter");
  const std::optional<QString> delimiter =
      options.delimiter ? std::optional<QString>(QString::fromStdString(*options.delimiter)) : std::nullopt;

  const QString text = decode_strictly(fname, encoding);
  LineReader lines(text);
  QString header;
  // Reads skiprows + 1 lines and keeps the last one as the header: with skiprows 1 that is the
  // second line. A file that ends earlier leaves the header empty.
  for (int i = 0; i <= options.skiprows; ++i) header = lines.next().value_or(QString());

  const std::vector<std::string> keys = to_texts(split_fields(header, delimiter), true);
  TextTable table;
  std::vector<std::size_t> selected_positions;
  if (options.usecols) {
    // The entries form the outer loop, so the columns come out in the order asked for, not in file
    // order. Numbers count from 0, and names must be in lower case like the keys.
    for (const auto& entry : *options.usecols) {
      for (std::size_t position = 0; position < keys.size(); ++position) {
        const bool selected = std::holds_alternative<long>(entry)
                                  ? std::get<long>(entry) == static_cast<long>(position)
                                  : std::get<std::string>(entry) == keys[position];
        if (!selected) continue;
        table.keysCol.push_back(keys[position]);
        selected_positions.push_back(position);
      }
    }
  } else {
    table.keysCol = keys;
  }
  // Asking for "gr" and "xx" from the header "depth gr" selects one column for two entries; the
  // counts differ and the call throws.
  if (keys.empty() ||
      (options.usecols && (table.keysCol.empty() || table.keysCol.size() != options.usecols->size())))
    throw std::invalid_argument(path + "\n" + "Input columns:" + format_usecols(options.usecols) +
                                " does not match the columns:" + format_text_list(keys) + " in header file");

  const QString comments = QString::fromStdString(options.comments);
  while (const auto line = lines.next()) {
    const std::vector<QString> fields = split_fields(*line, delimiter);
    // Only white-space splitting yields no fields, so there a blank line ends the table and
    // whatever follows it is not read.
    if (fields.empty()) break;
    // Tested on the first field, so with white-space splitting an indented comment line is skipped
    // as well.
    if (fields.front().startsWith(comments)) continue;
    std::vector<std::string> row;
    if (options.usecols) {
      for (const std::size_t position : selected_positions) {
        // A line too short for a requested column is an error here; without usecols such a line is
        // dropped by the width check below.
        if (position >= fields.size())
          throw std::out_of_range(path + ": line " + std::to_string(lines.number()) + " has no column " +
                                  std::to_string(position));
        row.push_back(fields[position].toStdString());
      }
    } else {
      row = to_texts(fields, false);
    }
    // One matching field drops the whole row. The comparison is on text, so "-999.250" does not
    // match "-999.25", and columns left out by usecols are not looked at.
    if (std::find(row.begin(), row.end(), options.skipInvVal) != row.end()) continue;
    // Keeps each stored row as wide as keysCol, which _init_objs_my relies on when it indexes rows
    // by column.
    if (row.size() != table.keysCol.size()) continue;
    table.dataRows.push_back(std::move(row));
  }
  return table;
}

}  // namespace quarlo
