#include "trainer/checkpoint_archive.h"

#include <caffe2/serialize/in_memory_adapter.h>
#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/serialization/pickler.h>
#include <torch/csrc/jit/serialization/unpickler.h>
#include <torch/torch.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

namespace trainer {

namespace {

// Far deeper than any checkpoint nests; the value's own destructor recurses this deep.
constexpr int kMaxNesting = 256;
// Texts kept by value while a program is checked: keys, devices and type names are short.
constexpr std::size_t kKeptText = 256;
// Brackets that may be open at once in the type name of a type tag: "Dict[str, List[int]]" reaches
// 2.
constexpr int kMaxTypeTagNesting = 16;

// CRC-32 as zip defines it, one table lookup per byte. The table is built on the first call and
// shared afterwards; the initial and final inversions are part of the standard, so stored
// checksums match only with both.
std::uint32_t crc32_of(const char* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The records of the zip container, each checked against the checksum the container keeps
// for it: the container's reader compares none, so a damaged weight would load silently.
RecordSizes read_zip_directory(const std::vector<char>& bytes) {
  const std::size_t size = bytes.size();
  auto u16 = [&](std::size_t at) {
    // Neither reader checks bounds: a caller must first make sure that the whole field lies inside
    // `bytes`.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto damaged = [](const std::string& what) { return ArchiveError("it is damaged: " + what); };
  // The end record: 22 bytes, then a comment of up to 65535.
  if (size < 22) throw damaged("it is too short for a zip container");
  std::size_t end = size - 22;
  // Searches backwards because the trailing comment has no fixed length. `end` starts at the last
  // place where 22 bytes still fit, so the fields read below are in range; the search gives up at
  // the file's start or once the comment would exceed 65535 bytes.
  while (u32(end) != 0x06054b50u) {
    if (end == 0 || size - end > 22 + 65535) throw damaged("it has no zip directory");
    --end;
  }
  // A count of 0 gives an empty map, which load_checkpoint_archive refuses for want of data.pkl.
  const std::uint32_t entries = u16(end + 10);
  std::size_t at = u32(end + 16);
  // All ones in a field is zip's sign that the true value sits in a zip64 record, so such a value
  // must not be used as a count or offset.
  if (size >= kMaxArchiveBytes || entries == 0xFFFFu || at == 0xFFFFFFFFu)
    throw ArchiveError("it is 4 GiB or more or uses zip64 records, which are not read");
  RecordSizes records;
  for (std::uint32_t entry = 0; entry < entries; ++entry) {
    if (at + 46 > size || u32(at) != 0x02014b50u) throw damaged("its zip directory ends early");
    const std::uint32_t method = u16(at + 10), crc = u32(at + 16);
    const std::uint32_t stored_size = u32(at + 20), full_size = u32(at + 24);
    const std::size_t name_length = u16(at + 28), local = u32(at + 42);
    if (stored_size == 0xFFFFFFFFu || full_size == 0xFFFFFFFFu || local == 0xFFFFFFFFu)
      throw ArchiveError("it is 4 GiB or more or uses zip64 records, which are not read");
    // With no compression the bytes in the file are the record itself, so the checksum can run
    // over them directly and one size serves for both.
    if (method != 0 || stored_size != full_size)
      throw ArchiveError("it holds a compressed record, which checkpoints never do");
    if (at + 46 + name_length > size) throw damaged("its zip directory ends early");
    const std::string name(bytes.data() + at + 46, name_length);
    if (local + 30 > size || u32(local) != 0x04034b50u) throw damaged("record " + name + " has no header");
    // The data follows the local header, whose name and extra field have lengths of their own.
    // These may differ from the directory's, so they are read from the header: lengths 14 and 20
    // put the data at local + 64.
    const std::size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    if (data + stored_size > size) throw damaged("record " + name + " runs past the end of the file");
    if (crc32_of(bytes.data() + data, stored_size) != crc) throw damaged("record " + name + " fails its checksum");
    // Only the first folder is dropped: "archive/data/0" becomes "data/0", the form in which
    // ProgramChecker looks records up.
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) throw damaged("record " + name + " lies outside the archive's folder");
    // Two records that differ only in their top folder collide here as well. Were duplicates let
    // through, the size kept could belong to another record than the one the reader returns.
    if (!records.emplace(name.substr(slash + 1), stored_size).second) throw damaged("record " + name + " appears twice");
    // On to the next entry, past the fixed 46 bytes, name, extra field and comment: a 14-byte name
    // with neither of the others advances by 60.
    at += 46 + name_length + u16(at + 30) + u16(at + 32);
  }
  return records;
}

using Op = torch::jit::PickleOpCode;

// The dot is included because module names such as "torch.jit._pickle" contain it.
bool is_identifier_char(char c) {
  return c == '_' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "torch.<Type>Storage" of every element type but the quantised ones, as the pickler names them.
std::optional<c10::ScalarType> storage_type(const std::string& name) {
#define QUARLO_STORAGE_TYPE(_, type) \
  if (name == "torch." #type "Storage") return c10::ScalarType::type;
  // Expands to one comparison per element type, so "torch.FloatStorage" returns Float; a name
  // matching none falls through to nullopt.
  AT_FORALL_SCALAR_TYPES_WITH_COMPLEX(QUARLO_STORAGE_TYPE)
#undef QUARLO_STORAGE_TYPE
  return std::nullopt;
}

// The code may come from a plain integer in the program, so its range is checked before the cast.
// The type is then turned into its name and looked up: a quantised type has a name that
// storage_type does not know, gets nullopt and compares unequal.
bool is_storage_type(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(c10::ScalarType::NumOptions)) return false;
  const auto type = static_cast<c10::ScalarType>(code);
  return storage_type(std::string("torch.") + c10::toString(type) + "Storage") == type;
}

// The functions a checkpoint's program calls; the unpickler runs each on its argument.
bool is_known_function(const std::string& name) {
  static const std::unordered_set<std::string> known = {
      "torch._utils._rebuild_tensor_v2",     "collections.OrderedDict",
      "torch.jit._pickle.restore_type_tag",  "torch.jit._pickle.build_intlist",
      "torch.jit._pickle.build_tensorlist",  "torch.jit._pickle.build_doublelist",
      "torch.jit._pickle.build_boollist"};
  return known.count(name) != 0;
}

// Runs a program on abstract values: what each instruction takes and leaves, and just
// enough of the values (small integers and texts, short tuples, containers) to check the
// arguments that LibTorch's unpickler uses unchecked.
class ProgramChecker {
public:
  // Keeps a view and a reference, not copies: both arguments must outlive the checker.
  ProgramChecker(std::string_view program, const RecordSizes& records) : program_(program), records_(records) {}

  // Interprets the program from its first byte to STOP and returns normally only if nothing was
  // refused. Nothing resets the stacks or the position, so a checker serves for one run.
  void run() {
    if (byte() != static_cast<std::uint8_t>(Op::PROTO) || byte() != 2)
      fail("does not begin as a pickle of protocol 2");
    while (true) {
      // Remembered before the opcode is read, so that fail() can name where the instruction starts
      // however far its arguments have been read.
      instruction_ = position_;
      const auto op = static_cast<Op>(byte());
      switch (op) {
        case Op::STOP:
          if (stack_.size() != 1) fail("stops with " + std::to_string(stack_.size()) + " values instead of one");
          return;
        case Op::MARK: marks_.push_back(stack_.size()); break;
        case Op::NONE:
        case Op::NEWTRUE:
        case Op::NEWFALSE: push(Value{}); break;
        case Op::BININT1: push(integer(byte())); break;
        case Op::BININT2: push(integer(little_endian(2))); break;
        // The cast to 32 signed bits restores negative numbers: FF FF FF FF is -1, not 4294967295.
        // The one- and two-byte forms are unsigned.
        case Op::BININT: push(integer(static_cast<std::int32_t>(little_endian(4)))); break;
        case Op::LONG1:
          if (byte() != 8) fail("holds a long integer that is not of 8 bytes");
          push(integer(static_cast<std::int64_t>(little_endian(8))));
          break;
        case Op::BINFLOAT:
          // The number is skipped, not kept, since no later check depends on a float.
          take(8);
          push(Value{});
          break;
        case Op::BINUNICODE: push(text(take(little_endian(4)))); break;
        case Op::EMPTY_TUPLE: push(tuple({})); break;
        case Op::TUPLE1: push(tuple(pop(1))); break;
        case Op::TUPLE2: push(tuple(pop(2))); break;
        case Op::TUPLE3: push(tuple(pop(3))); break;
        case Op::TUPLE: push(tuple(pop_to_mark())); break;
        case Op::EMPTY_LIST: push(container(true, {})); break;
        case Op::EMPTY_DICT: push(container(false, {})); break;
        case Op::LIST: push(container(true, pop_to_mark())); break;
        case Op::DICT: push(container(false, pop_to_mark())); break;
        case Op::APPENDS: fill(true); break;
        case Op::SETITEMS: fill(false); break;
        case Op::BINPUT: put(byte()); break;
        case Op::LONG_BINPUT: put(little_endian(4)); break;
        case Op::BINGET: get(byte()); break;
        case Op::LONG_BINGET: get(little_endian(4)); break;
        case Op::GLOBAL: global(); break;
        case Op::REDUCE:
        case Op::BUILD: call(); break;
        // Takes the top value and pushes nothing. What lay beneath, normally the function, stays
        // on the stack for a following BUILD, which is handled like REDUCE.
        case Op::NEWOBJ: pop(1); break;
        case Op::BINPERSID: storage(); break;
        default: fail("uses instruction " + std::to_string(static_cast<unsigned char>(op)) + ", which LibTorch does not read");
      }
    }
  }

private:
  // `other` covers whatever needs no further look: None, booleans, floats, tensors and the results
  // of calls. An instruction that needs a particular kind refuses it.
  enum class Kind { other, integer, text, tuple, container, function };

  struct Value {
    Kind kind = Kind::other;
    std::int64_t integer = 0;
    std::optional<std::string> text;  // when short
    std::string function;             // "module.name"
    std::vector<Value> items;         // a short tuple's items, without items of their own
    int depth = 0;                    // levels of values below it; containers keep theirs apart
    // Index into containers_. Copies of a value on the stack and in the memo carry the same index,
    // so a change to the container shows through all of them.
    std::size_t container = 0;
  };

  struct Container {
    bool is_list = true;
    int depth = 1;
    // Fetched from the memo: filling it then could make it hold itself.
    bool handed_out = false;
  };

  [[noreturn]] void fail(const std::string& problem) const {
    throw ArchiveError("its pickle program " + problem + " (instruction at byte " + std::to_string(instruction_) + ")");
  }

  // Every read of the program goes through here. position_ never passes the end, so the
  // subtraction cannot wrap, whereas adding an arbitrary count to position_ might.
  std::string_view take(std::uint64_t count) {
    if (count > program_.size() - position_) fail("ends inside an instruction");
    const std::string_view bytes = program_.substr(position_, count);
    position_ += count;
    return bytes;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)[0]); }
  // Starts from the last byte, the most significant: 2C 01 gives 1, then 1 * 256 + 44 = 300.
  // `count` may be at most 8.
  std::uint64_t little_endian(int count) {
    const std::string_view bytes = take(count);
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
    return value;
  }

  // A container's depth is looked up afresh because filling can raise it. A tuple's is fixed when
  // built, which holds because a container inside it can be reached again only through the memo,
  // and fetching it from there bars further filling.
  int depth_of(const Value& value) const {
    return value.kind == Kind::container ? containers_[value.container].depth : value.depth;
  }
  // Depth of a value that holds these items: 1 for an empty or flat one, 2 for a list of lists.
  // Refusing here bounds the recursion of check_tensors too.
  int depth_holding(const std::vector<Value>& items) const {
    int depth = 0;
    for (const Value& item : items) depth = std::max(depth, depth_of(item));
    if (depth + 1 > kMaxNesting) fail("nests values more than " + std::to_string(kMaxNesting) + " levels deep");
    return depth + 1;
  }

  static Value integer(std::int64_t number) {
    Value value;
    value.kind = Kind::integer;
    value.integer = number;
    return value;
  }
  static Value text(std::string_view bytes) {
    Value value;
    value.kind = Kind::text;
    // A longer text is still of kind text but has no value, so checks that need its content refuse
    // it.
    if (bytes.size() <= kKeptText) value.text = std::string(bytes);
    return value;
  }
  Value tuple(std::vector<Value> items) const {
    Value value;
    value.kind = Kind::tuple;
    value.depth = depth_holding(items);
    // Five is the length of a storage description, the longest tuple whose items are looked at.
    // Dropping the items' own items keeps a value small: a program that repeatedly pairs a memo
    // value with itself would otherwise double the copy at each step.
    if (items.size() <= 5) {
      for (Value& item : items) item.items.clear();
      value.items = std::move(items);
    }
    return value;
  }
  // The items themselves are not kept, only how deep they nest. A dictionary's arrive as key,
  // value, key, value, hence the even count.
  Value container(bool is_list, const std::vector<Value>& items) {
    if (!is_list && items.size() % 2 != 0) fail("builds a dictionary of an odd number of keys and values");
    Value value;
    value.kind = Kind::container;
    value.container = containers_.size();
    containers_.push_back({is_list, depth_holding(items), false});
    return value;
  }

  void push(Value value) { stack_.push_back(std::move(value)); }

  // Removes the top values and returns them in stack order, deepest first.
  std::vector<Value> pop(std::size_t count) {
    // Values below the latest mark belong to an enclosing construction and may not be taken. With
    // 5 values and a mark at 3, at most 2 can be popped. Since no pop goes below a mark, the stack
    // is never shorter than one and the subtraction cannot wrap.
    const std::size_t floor = marks_.empty() ? 0 : marks_.back();
    if (stack_.size() - floor < count) fail("takes more values than lie above its mark");
    std::vector<Value> items(std::make_move_iterator(stack_.end() - count), std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - count);
    return items;
  }
  // Takes everything above the latest mark, possibly nothing, and removes the mark, which makes
  // the one before it current again.
  std::vector<Value> pop_to_mark() {
    if (marks_.empty()) fail("closes a mark it never set");
    std::vector<Value> items(std::make_move_iterator(stack_.begin() + marks_.back()),
                             std::make_move_iterator(stack_.end()));
    stack_.resize(marks_.back());
    marks_.pop_back();
    return items;
  }

  void fill(bool is_list) {
    if (marks_.empty()) fail("closes a mark it never set");
    const std::size_t mark = marks_.back();
    // The container to fill sits directly under the mark. With marks at 3 and 3, slot 2 lies below
    // the outer mark too and is out of reach; with marks at 2 and 3 it may be filled.
    if (mark == 0 || (marks_.size() > 1 && marks_[marks_.size() - 2] >= mark)) fail("fills a value below another mark");
    const Value& target = stack_[mark - 1];
    if (target.kind != Kind::container || containers_[target.container].is_list != is_list)
      fail(is_list ? "appends to a value that is no list" : "sets items of a value that is no dictionary");
    if (containers_[target.container].handed_out) fail("fills a container it has fetched from its memo");
    const std::size_t index = target.container;
    const std::vector<Value> items = pop_to_mark();
    if (!is_list && items.size() % 2 != 0) fail("sets an odd number of keys and values");
    // A container may be filled in several batches, so the deepest batch counts. The container
    // itself stays on the stack.
    containers_[index].depth = std::max(containers_[index].depth, depth_holding(items));
  }

  void put(std::uint64_t slot) {
    if (stack_.empty()) fail("stores into its memo from an empty stack");
    // The unpickler grows its memo to any slot named; the pickler only ever takes the next.
    if (slot > memo_.size()) fail("stores memo slot " + std::to_string(slot) + " past the next free one");
    if (slot == memo_.size())
      memo_.push_back(stack_.back());
    else
      memo_[slot] = stack_.back();
  }
  void get(std::uint64_t slot) {
    if (slot >= memo_.size()) fail("fetches memo slot " + std::to_string(slot) + ", which it never stored");
    const Value& value = memo_[slot];
    // The flag sits in the shared record, so the original still on the stack can no longer be
    // filled either.
    if (value.kind == Kind::container) containers_[value.container].handed_out = true;
    push(value);
  }

  // Reads one line of a GLOBAL instruction, which has two: the module, then the name. The line end
  // is consumed but not returned.
  std::string identifier() {
    const std::size_t end = program_.find('\n', position_);
    if (end == std::string_view::npos) fail("names a global without its line end");
    const std::string_view name = take(end - position_);
    take(1);
    if (!std::all_of(name.begin(), name.end(), is_identifier_char)) fail("names a global that is no identifier");
    return std::string(name);
  }
  void global() {
    const std::string module = identifier();
    const std::string name = module + "." + identifier();
    if (const auto type = storage_type(name)) {
      // The unpickler leaves an element type's code, not a function.
      push(integer(static_cast<std::int64_t>(*type)));
      return;
    }
    if (!is_known_function(name)) fail("calls " + name + ", which no checkpoint calls");
    Value value;
    value.function = name;
    value.kind = Kind::function;
    push(value);
  }
  // Models a call without making it: the function lies under its argument, and both give way to
  // one result.
  void call() {
    const std::vector<Value> taken = pop(2);
    const Value& function = taken[0];
    const Value& argument = taken[1];
    if (function.kind != Kind::function) fail("calls a value that is no function");
    if (function.function == "torch.jit._pickle.restore_type_tag") check_type_tag(argument);
    // The result has no kind of its own, so no later instruction can call it or fill it. It keeps
    // the argument's depth, so wrapping a value in calls does not hide how deep it nests.
    Value result;
    result.depth = depth_of(argument);
    push(result);
  }
  void check_type_tag(const Value& argument) const {
    if (argument.kind != Kind::tuple || argument.items.size() != 2 || !argument.items[1].text)
      fail("restores a type tag without a short type name");
    int nesting = 0;
    // Tests the running count at each character, since the deepest point matters: closing brackets
    // later in the name bring the count down again.
    for (const char c : *argument.items[1].text) {
      nesting += c == '[' ? 1 : c == ']' ? -1 : 0;
      if (nesting > kMaxTypeTagNesting) fail("restores a type tag nested too deep");
    }
  }
  // Checks the description tuple ("storage", element type, record key, device, element count)
  // against the records, then replaces it with an opaque value that stands for the tensor storage.
  void storage() {
    const Value id = pop(1)[0];
    if (id.kind != Kind::tuple || id.items.size() != 5) fail("names a storage without its five-part description");
    const Value& kind = id.items[0];
    const Value& type = id.items[1];
    const Value& key = id.items[2];
    const Value& location = id.items[3];
    const Value& count = id.items[4];
    // A value that is not a text has an empty optional here, which also compares unequal.
    if (kind.text != std::optional<std::string>("storage")) fail("names a persistent value that is no storage");
    if (type.kind != Kind::integer || !is_storage_type(type.integer)) fail("names a storage of no known element type");
    if (!key.text || location.kind != Kind::text) fail("names a storage without its record key and device");
    if (count.kind != Kind::integer || count.integer < 0) fail("names a storage of a negative size");
    const auto record = records_.find("data/" + *key.text);
    if (record == records_.end()) fail("names the storage record data/" + *key.text + ", which the file lacks");
    const auto element_size = static_cast<std::uint64_t>(c10::elementSize(static_cast<c10::ScalarType>(type.integer)));
    // Dividing the record's size avoids a product that could overflow. For 4-byte floats in a
    // 40-byte record, 10 elements pass and 11 do not.
    if (static_cast<std::uint64_t>(count.integer) > record->second / element_size)
      fail("names a storage of " + std::to_string(count.integer) + " elements in record data/" + *key.text + " of " +
           std::to_string(record->second) + " bytes");
    Value tensor;
    tensor.depth = depth_of(id);
    push(tensor);
  }

  std::string_view program_;
  const RecordSizes& records_;
  std::size_t position_ = 0;
  std::size_t instruction_ = 0;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::vector<Value> memo_;
  std::vector<Container> containers_;
};

// Whether the tensor's elements all lie within its storage.
bool within_storage(const torch::Tensor& tensor) {
  if (tensor.layout() != torch::kStrided || !tensor.device().is_cpu()) return false;
  // An empty tensor touches no memory, so its offset and strides do not matter.
  if (tensor.numel() == 0) return true;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (tensor.storage_offset() < 0) return false;
  // Becomes the highest element index the tensor reaches. Offset 2, sizes 3 by 4 and strides 4 and
  // 1 give 2 + 2 * 4 + 3 * 1 = 13, so the storage must hold 14 elements. As negative strides are
  // refused, the offset is the lowest index.
  std::uint64_t last = static_cast<std::uint64_t>(tensor.storage_offset());
  for (std::int64_t d = 0; d < tensor.dim(); ++d) {
    const std::int64_t size = tensor.size(d), stride = tensor.stride(d);
    if (size <= 0 || stride < 0) return false;
    const auto steps = static_cast<std::uint64_t>(size - 1), step = static_cast<std::uint64_t>(stride);
    // Tested before the multiplication, because a wrapped sum could look small enough to pass.
    if (step != 0 && steps > (kMax - last) / step) return false;
    last += steps * step;
  }
  const auto element_size = static_cast<std::uint64_t>(tensor.element_size());
  // Ensures that last + 1 times the element size still fits in 64 bits on the next line.
  if (last >= kMax / element_size) return false;
  return (last + 1) * element_size <= tensor.storage().nbytes();
}

// Walks dictionaries (keys included), lists and tuples down to their tensors. Its recursion is
// bounded by the nesting limit the program check has already enforced.
void check_tensors(const c10::IValue& value, std::unordered_set<const void*>& seen) {
  // An object reached by several paths is visited once; without this, values shared at many levels
  // would multiply the work.
  if (value.isPtrType() && !seen.insert(value.internalToPointer()).second) return;
  if (value.isTensor()) {
    if (!within_storage(value.toTensor())) throw ArchiveError("it holds a tensor that reaches past its storage");
  } else if (value.isGenericDict()) {
    for (const auto& entry : value.toGenericDict()) {
      check_tensors(entry.key(), seen);
      check_tensors(entry.value(), seen);
    }
  } else if (value.isList()) {
    for (const auto& item : value.toListRef()) check_tensors(item, seen);
  } else if (value.isTuple()) {
    for (const auto& item : value.toTupleRef().elements()) check_tensors(item, seen);
  }
}

}  // namespace

// Works on abstract values alone, so no storage is loaded and no function of the program is
// called.
void check_pickle_program(std::string_view program, const RecordSizes& records) {
  ProgramChecker(program, records).run();
}

c10::IValue load_checkpoint_archive(const std::vector<char>& bytes) {
  const RecordSizes records = read_zip_directory(bytes);
  // Checked before the reader is opened, on the names that passed their checksums.
  if (records.count("data.pkl") == 0) throw ArchiveError("it holds no data.pkl record");
  try {
    caffe2::serialize::PyTorchStreamReader reader(
        std::make_shared<caffe2::serialize::MemoryReadAdapter>(bytes.data(), static_cast<off_t>(bytes.size())));
    const auto [pickle, pickle_size] = reader.getRecord("data.pkl");
    // A view into the buffer `pickle` owns, which must stay alive until parsing ends. The checker
    // and the unpickler read these same bytes, so what runs is what was checked.
    const std::string_view program(static_cast<const char*>(pickle.get()), pickle_size);
    check_pickle_program(program, records);
    std::size_t read = 0;
    torch::jit::Unpickler unpickler(
        [&](char* buffer, std::size_t length) {
          // Hands out at most what is left; at the end this is 0 bytes, never a read past the
          // program.
          length = std::min(length, program.size() - read);
          std::memcpy(buffer, program.data() + read, length);
          read += length;
          return length;
        },
        nullptr, nullptr, [&reader](const std::string& key) { return std::get<0>(reader.getRecord("data/" + key)); },
        c10::Device(c10::kCPU));
    unpickler.set_version(reader.version());
    c10::IValue root = unpickler.parse_ivalue();
    std::unordered_set<const void*> seen;
    // Offsets, sizes and strides come from the program, and ProgramChecker bounds only the
    // storages, so they can be judged only on the finished tensors.
    check_tensors(root, seen);
    return root;
  } catch (const ArchiveError&) {
    // Already carries its reason, so it passes on unchanged.
    throw;
  } catch (const c10::Error& error) {
    // c10::Error derives from std::exception and so must be caught before it; this handler leaves
    // LibTorch's backtrace out of the message.
    throw ArchiveError(error.what_without_backtrace());
  } catch (const std::exception& error) {
    throw ArchiveError(error.what());
  }
}

}  // namespace trainer
