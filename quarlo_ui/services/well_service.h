#pragma once
// The data service: every well of one platform project with all its curves, loaded into
// memory once, and the reader of wells stored as text tables.
//
// Wells and curves are keyed by lower-cased names; each well's depth is the curve "md".
// Curve arrays are shared, never copied, and live as long as the service.

#include "pybo/pybo.h"
#include "quarlo_ui/errors.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quarlo {

// Loads the platform (the project chooser's set-up) once; every platform entry point calls it.
void ensure_well_service_loaded();

// A map that keeps its keys in the order of first insertion; storing under a present key
// replaces the value in its place.
template <class Value>
class OrderedMap {
public:
  using Entry = std::pair<std::string, Value>;

  void set(const std::string& key, Value value) {
    const auto found = index_.find(key);
    if (found != index_.end()) {
      entries_[found->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
  }
  // The value under `key`, or null.
  const Value* find(const std::string& key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // The value under `key`; throws KeyError(key) when there is none.
  const Value& at(const std::string& key) const {
    const Value* value = find(key);
    if (!value) throw KeyError(key);
    return *value;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& entry : entries_) names.push_back(entry.first);
    return names;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One well's curves: curve name to samples, the depth under "md".
using CurveMap = OrderedMap<pybo::Array>;
using WellNameSet = std::unordered_set<std::string>;

// A float32 matrix of curves by samples, row-major.
struct CurveMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;

  const float* row(std::size_t i) const { return values.data() + i * cols; }
  float* row(std::size_t i) { return values.data() + i * cols; }
  float at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};

// One well's curves as get_curves_data returns them.
struct WellCurveMatrix {
  pybo::Array depth;    // the well's stored "md" array itself
  CurveMatrix curves;   // one row per requested name, NaN where missing
};

class WellService {
public:
  // Loads the whole project before it returns. Without both names the chooser dialog asks
  // for them; with `is_my` the wells come from the text files of WELL_TEXT_FOLDER instead.
  explicit WellService(std::optional<std::string> db_name = std::nullopt,
                       std::optional<std::string> project_name = std::nullopt, bool is_my = false);

  const std::optional<std::string>& db_name() const { return db_name_; }
  const std::optional<std::string>& project_name() const { return project_name_; }
  // The open platform project; null in the text-folder mode.
  const std::shared_ptr<pybo::PyBOProject>& _bo_project() const { return bo_project_; }
  // Well name to platform well (null in the text-folder mode), in the platform's order. A
  // platform well whose lower-cased name an earlier one holds is reported on standard error
  // and left out.
  const OrderedMap<std::shared_ptr<pybo::PyBOWell>>& boWells_obj() const { return boWells_obj_; }
  // Well name to its curves, in the same order.
  const OrderedMap<CurveMap>& boWells_curve_obj() const { return boWells_curve_obj_; }

  // All well names, a new list on every call, in the cached set's order.
  std::vector<std::string> list_wells() const;
  // The curve names of all wells, without "md".
  std::vector<std::string> list_curves() const;
  // One well's curve names in the platform's order, "md" last. KeyError for an unknown well.
  std::vector<std::string> get_well_curves(const std::string& well_name) const;
  // The well's depth and a matrix with one row per name of `use_keys` (exact names; NaN rows
  // for names the well lacks). Samples equal to `null_value` become NaN. Throws KeyError for
  // an unknown well or a map without "md", invalid_argument when the well holds none of the
  // names or a curve's length differs from the depth's.
  WellCurveMatrix get_curves_data(const std::string& well_name, const std::vector<std::string>& use_keys,
                                  std::optional<double> null_value = std::nullopt) const;
  // (wells holding every name of `use_keys`, all other wells); prints both sets.
  std::pair<WellNameSet, WellNameSet> dataset_filter(const std::vector<std::string>& use_keys) const;
  // Well name to its curves matrix, sentinels kept; the kept wells of dataset_filter, or all.
  OrderedMap<CurveMatrix> get_dataset(const std::vector<std::string>& use_keys, bool filter_wells = true) const;
  // Store `data_dict` as the curve map of the well; the name lists keep their caches.
  void set_well_data_to_DS(const std::string& well_name, CurveMap data_dict);
  void reset_boWell_curves_obj(const std::string& well_name, CurveMap data_dict);
  // Applies `func` to each well's matrix of all its curves ("md" included), for the wells
  // of `target_wells` (all when absent); a well whose `func` fails is reported and left out.
  OrderedMap<CurveMatrix> process(const std::function<CurveMatrix(const CurveMatrix&)>& func,
                                  const std::optional<std::vector<std::string>>& target_wells = std::nullopt);

private:
  void _init_objs(bool is_my);
  void _init_objs_my();
  void load();

  std::optional<std::string> db_name_;
  std::optional<std::string> project_name_;
  std::shared_ptr<pybo::PyBOProject> bo_project_;
  OrderedMap<std::shared_ptr<pybo::PyBOWell>> boWells_obj_;
  OrderedMap<CurveMap> boWells_curve_obj_;
  OrderedMap<CurveMatrix> boWells_;
  mutable WellNameSet _stat_all_wells;
  mutable WellNameSet _stat_all_curves;
};

// The folder of the text-folder mode: one "*.txt" table per well, named after the well.
extern std::string WELL_TEXT_FOLDER;

// The encoding that the detector guesses from the file's first 20000 bytes, or none (as for
// an empty file). Throws EnvironmentError when the file cannot be read.
std::optional<std::string> detect_encoding(const std::filesystem::path& file_path);

// A column of a loadtxt selection: a position among the header's fields, or a lower-case key.
using ColumnSelector = std::variant<long, std::string>;

struct LoadtxtOptions {
  int skiprows = 0;                                      // lines dropped before the header
  std::optional<std::vector<ColumnSelector>> usecols;    // none: every column
  std::string comments = "#";                            // first-field prefix of comment rows
  std::optional<std::string> delimiter;                  // none: runs of white space
  std::string skipInvVal = "\t";                         // rows holding this item are dropped
};

struct TextTable {
  std::vector<std::string> keysCol;                      // lower-cased keys
  std::vector<std::vector<std::string>> dataRows;        // kept rows, in file order
};

// Reads one well's text table: `skiprows` lines, a header of keys, then data rows up to
// the end of the file or the first line without fields. Rows with another item count than
// the keys are dropped. Throws invalid_argument for refused keys or selection and for bytes
// that do not decode, out_of_range for a row without a selected column.
TextTable loadtxt(const std::filesystem::path& fname, const LoadtxtOptions& options = {});

}  // namespace quarlo
