/*
 * Builds pickle programs byte by byte and checks which of them the archive reader accepts. Small
 * helpers each encode one piece, and joined together they give a storage, then a tensor, then a
 * whole program; container packs programs and records into a PyTorch archive. Programs go either
 * straight to check_pickle_program, with a table of record sizes in place of a file, or as a
 * complete archive through load_checkpoint_archive. Archives written by LibTorch itself must load
 * with equal values, and refusals are told apart by a part of their message.
 */
#include "trainer/checkpoint_archive.h"

#include "trainer/checkpoint.h"

#include <caffe2/serialize/inline_container.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <utility>
#include <vector>

using trainer::ArchiveError;
using ::testing::HasSubstr;
using namespace std::string_literals;

namespace {

using Dict = c10::impl::GenericDict;

// Byte 0x80 announces the pickle protocol, here 2; the case of another protocol writes its own
// opening.
const std::string kBegin = "\x80\x02"s;
// The instruction c pushes a global, its module and its name each closed by a line end.
const std::string kRebuildTensor = "ctorch._utils\n_rebuild_tensor_v2\n";
// Calls OrderedDict with an empty tuple: ")" pushes the tuple and "R" makes the call. The result
// is the last argument of the tensor rebuild.
const std::string kNoHooks = "ccollections\nOrderedDict\n)R";

// Pushes a string: X, the length in four bytes with the lowest first, then the text. For "cpu" the
// length bytes are 03 00 00 00.
std::string text(const std::string& value) {
  const auto size = static_cast<std::uint32_t>(value.size());
  std::string op = "X";
  for (int i = 0; i < 4; ++i) op += static_cast<char>((size >> (8 * i)) & 0xFF);
  return op + value;
}

// The instruction that pushes a small integer.
std::string small(int value) { return "K"s + static_cast<char>(value); }

// The persistent id of a float storage of `count` elements in record data/<key>.
std::string float_storage(const std::string& key, int count) {
  // "(" sets a mark, "t" gathers everything above it into a tuple, and "Q" turns that tuple into a
  // persistent id. The count is a single unsigned byte, so it cannot exceed 255.
  return "(" + text("storage") + "ctorch\nFloatStorage\n" + text(key) + text("cpu") + small(count) + "tQ";
}

// A float tensor of `size` elements, stride 1, over a storage of `storage_count` in data/0.
std::string float_tensor(int storage_count, int size) {
  // The arguments in order: storage, offset 0, the size and the stride as tuples of one (\x85),
  // false for requires_grad (\x89), and the hooks. Nothing ties size to storage_count, so a test
  // can ask for more elements than there are.
  return kRebuildTensor + "(" + float_storage("0", storage_count) + small(0) + small(size) + "\x85" + small(1) +
         "\x85\x89" + kNoHooks + "tR";
}

// The writer hands over its output piece by piece. The archive is complete only after
// writeEndOfFile, which adds the directory of records.
std::string container(const std::vector<std::pair<std::string, std::string>>& records, bool compress = false) {
  std::string bytes;
  caffe2::serialize::PyTorchStreamWriter writer([&bytes](const void* data, std::size_t size) {
    bytes.append(static_cast<const char*>(data), size);
    return size;
  });
  for (const auto& [name, data] : records) writer.writeRecord(name, data.data(), data.size(), compress);
  writer.writeEndOfFile();
  return bytes;
}

std::vector<char> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Gives the reason as text, or "accepted", so a program wrongly let through shows up in the failed
// match. The default record of 16 bytes holds four floats.
std::string refusal(const std::string& program, const trainer::RecordSizes& records = {{"data/0", 16}}) {
  try {
    trainer::check_pickle_program(program, records);
  } catch (const ArchiveError& error) {
    return error.what();
  }
  return "accepted";
}

}  // namespace

TEST(CheckpointArchive, LoadsWhatLibTorchWrites) {
  torch::manual_seed(3);
  const torch::Tensor matrix = torch::randn({3, 4});
  Dict state(c10::StringType::get(), c10::AnyType::get());
  state.insert("weight", matrix);
  // For the 3 by 4 matrix the strides go from (4, 1) to (1, 4); the tail on the next line begins
  // at element 2 * 4 + 1 = 9.
  state.insert("columns", matrix.t());       // shares the storage, other strides
  state.insert("tail", matrix[2].slice(0, 1));  // an offset into it
  state.insert("steps", torch::arange(5));
  state.insert("mask", torch::tensor({true, false}));
  state.insert("half", torch::ones({2}, torch::kHalf));
  state.insert("empty", torch::empty({0, 3}));
  state.insert("scalar", torch::tensor(2.5));
  Dict root(c10::StringType::get(), c10::AnyType::get());
  root.insert("state_dict", state);
  root.insert("hyper_parameters", trainer::json_to_ivalue({{"cfg_dict", {{"lr", 0.001}, {"names", {"gr", "gr"}}}}}));
  root.insert("epochs", c10::List<std::int64_t>({1, 2, 3}));

  const c10::IValue read = trainer::load_checkpoint_archive(torch::pickle_save(root));
  const Dict read_state = read.toGenericDict().at("state_dict").toGenericDict();
  // torch::equal looks at shapes and values, so this does not show whether the views still share
  // one storage.
  for (const auto& entry : state)
    EXPECT_TRUE(torch::equal(read_state.at(entry.key()).toTensor(), entry.value().toTensor())) << entry.key();
  EXPECT_EQ(trainer::ivalue_to_json(read.toGenericDict().at("hyper_parameters")),
            trainer::ivalue_to_json(root.at("hyper_parameters")));
  // toIntVector takes only a list typed as integers, so the element type must survive as well as
  // the values.
  EXPECT_EQ(read.toGenericDict().at("epochs").toIntVector(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(CheckpointArchive, RefusesProgramsTheUnpicklerWouldRunUnsoundly) {
  struct Case {
    const char* what;
    std::string program;
    const char* reason;
  };
  // Each "t" closes the innermost open mark and wraps the tuple before it, which gives tuples
  // nested 300 deep.
  const std::string deep = std::string(300, '(') + std::string(300, 't');
  // Literals are split where a hex digit follows an escape: "\x01" "d" would otherwise be read as
  // the one byte 0x1d. Those holding a zero byte need the s suffix, or the string would end there.
  // Two by their numbers: five floats take 20 bytes, more than the record's 16, and instruction 48
  // is the character 0.
  const std::vector<Case> cases{
      {"memo slot far ahead", kBegin + "K\x01r\xff\xff\xff\x7f.", "past the next free one"},
      {"memo slot never stored", kBegin + "h\x03.", "never stored"},
      {"text longer than the program", kBegin + "X\xff\xff\xff\x7f" "ab.", "ends inside an instruction"},
      {"no stop", kBegin + "K\x01", "ends inside an instruction"},
      {"tuple without mark", kBegin + "K\x01t.", "never set"},
      {"tuple of an empty stack", kBegin + "\x85.", "takes more values"},
      {"pair reaching below its mark", kBegin + "K\x01(K\x02\x86.", "takes more values"},
      {"dictionary of odd items", kBegin + "(K\x01" "d.", "odd number"},
      {"list filled with itself", kBegin + "]q\x00(h\x00" "e."s, "fetched from its memo"},
      {"items set in a list", kBegin + "](K\x01K\x02u.", "no dictionary"},
      {"call of an integer", kBegin + "K\x01)R.", "no function"},
      {"call of an element type", kBegin + "ctorch\nFloatStorage\n)R.", "no function"},
      {"foreign global", kBegin + "cos\nsystem\n(X\x02\x00\x00\x00lstR."s, "calls os.system"},
      {"global without line end", kBegin + "ctorch", "without its line end"},
      {"deep nesting", kBegin + deep + ".", "levels deep"},
      {"other protocol", "\x80\x04K\x01.", "protocol 2"},
      {"unread instruction", kBegin + "K\x01K\x02" "0.", "instruction 48"},
      {"two values left", kBegin + "K\x01K\x02.", "stops with 2 values"},
      {"storage of a quantised type", kBegin + "(" + text("storage") + small(12) + text("0") + text("cpu") + "K\x01tQ.",
       "no known element type"},
      {"storage without record", kBegin + float_storage("7", 1) + ".", "data/7, which the file lacks"},
      {"storage larger than its record", kBegin + float_storage("0", 5) + ".", "5 elements in record data/0 of 16 bytes"},
      {"storage of negative size", kBegin + "(" + text("storage") + "ctorch\nFloatStorage\n" + text("0") + text("cpu") +
       "J\xff\xff\xff\xfftQ.", "negative size"},
      {"deep type tag", kBegin + "ctorch.jit._pickle\nrestore_type_tag\n]" + text(std::string(20, '[')) + "\x86R.",
       "type tag nested too deep"},
  };
  for (const Case& c : cases) EXPECT_THAT(refusal(c.program), HasSubstr(c.reason)) << c.what;
  // The counterpart: four floats fill the 16 bytes exactly. It shows that the helpers' encoding is
  // accepted and is not itself the cause of the refusals.
  EXPECT_EQ(refusal(kBegin + float_tensor(4, 4) + "."), "accepted");
}

TEST(CheckpointArchive, RefusesTensorsBeyondTheirStorageAndCompressedRecords) {
  const std::string record(16, '\x01');
  auto load = [](const std::string& bytes) -> std::string {
    try {
      trainer::load_checkpoint_archive(as_bytes(bytes));
    } catch (const ArchiveError& error) {
      return error.what();
    }
    return "loaded";
  };
  // The three archives differ in one thing at a time. In the second the storage still fits its
  // record, but 100 elements at stride 1 reach index 99 of a storage of four; the third repeats
  // the first with its records compressed.
  EXPECT_EQ(load(container({{"data.pkl", kBegin + float_tensor(4, 4) + "."}, {"data/0", record}})), "loaded");
  EXPECT_THAT(load(container({{"data.pkl", kBegin + float_tensor(4, 100) + "."}, {"data/0", record}})),
              HasSubstr("reaches past its storage"));
  EXPECT_THAT(load(container({{"data.pkl", kBegin + float_tensor(4, 4) + "."}, {"data/0", record}}, true)),
              HasSubstr("compressed record"));
}
