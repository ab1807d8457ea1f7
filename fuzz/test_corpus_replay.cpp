// Every corpus file through its fuzz entry, so that an input that once crashed a reader keeps
// being read as it is now: refused with the reader's own error, or read.

#include "fuzz/fuzz_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quarlo::fuzz::FuzzEntry;

namespace {

struct CorpusFile {
  FuzzEntry entry;
  fs::path path;
};

// The committed corpus of a target and the seeds the build generates for it.
std::vector<CorpusFile> corpus_of(const std::string& target, FuzzEntry entry) {
  std::vector<CorpusFile> files;
  for (const fs::path& folder : {fs::path(QUARLO_FUZZ_CORPUS_DIR) / target, fs::path(QUARLO_FUZZ_SEEDS_DIR) / target}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& item : fs::directory_iterator(folder))
      if (item.is_regular_file()) files.push_back({entry, item.path()});
  }
  std::sort(files.begin(), files.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.path < b.path; });
  return files;
}

void PrintTo(const CorpusFile& file, std::ostream* out) { *out << file.path.string(); }

std::string test_name(const ::testing::TestParamInfo<CorpusFile>& info) {
  std::string name = info.param.path.parent_path().parent_path().filename().string() + "_" +
                     info.param.path.filename().string();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

class CorpusReplay : public ::testing::TestWithParam<CorpusFile> {};

}  // namespace

TEST_P(CorpusReplay, IsReadOrRefusedWithTheReadersError) {
  std::ifstream in(GetParam().path, std::ios::binary);
  ASSERT_TRUE(in) << GetParam().path;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Las, CorpusReplay, ::testing::ValuesIn(corpus_of("las", quarlo::fuzz::fuzz_las)), test_name);
INSTANTIATE_TEST_SUITE_P(Loadtxt, CorpusReplay, ::testing::ValuesIn(corpus_of("loadtxt", quarlo::fuzz::fuzz_loadtxt)),
                         test_name);
INSTANTIATE_TEST_SUITE_P(LaunchFile, CorpusReplay,
                         ::testing::ValuesIn(corpus_of("launch_file", quarlo::fuzz::fuzz_launch_file)), test_name);
INSTANTIATE_TEST_SUITE_P(Checkpoint, CorpusReplay,
                         ::testing::ValuesIn(corpus_of("checkpoint", quarlo::fuzz::fuzz_checkpoint)), test_name);
