/*
 * Saves and restores training checkpoints. A Checkpoint becomes one dictionary with text keys, is
 * pickled in memory, written under a locked temporary name beside the target and renamed into
 * place. Reading loads the whole file, checks its signature, unpacks it and lets CheckpointReader
 * take out the entries, with the file's name in its errors. JSON parts cross over through
 * json_to_ivalue and ivalue_to_json. Weights and optimiser state are applied separately, by
 * load_module_state_dict and load_optimizer_state, which report a misfit as std::invalid_argument
 * where file problems give CheckpointError.
 */
#include "trainer/checkpoint.h"

#include "trainer/checkpoint_archive.h"

#include <torch/torch.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace trainer {

namespace {

using Dict = c10::impl::GenericDict;
using List = c10::impl::GenericList;

// The value type is Any so that one dictionary can mix tensors, numbers, lists and nested
// dictionaries.
Dict new_dict() { return Dict(c10::StringType::get(), c10::AnyType::get()); }

std::string join_name(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

std::string describe(const torch::Tensor& tensor) {
  std::ostringstream out;
  out << tensor.sizes();
  return out.str();
}

// Pushes what the stream holds down to the disk, so that a power cut after the rename that
// publishes the file cannot leave it empty.
bool sync_to_disk(std::FILE* stream) {
  // The order matters: fsync sees only what has left the stream's own buffer.
  if (std::fflush(stream) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(stream)) == 0;
#else
  return fsync(fileno(stream)) == 0;
#endif
}

// Makes a rename inside `folder` itself durable; Windows journals it with the rename.
void sync_folder(const fs::path& folder) {
#ifndef _WIN32
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  // Best effort: the rename has already happened by now, so a failure here is not reported.
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
#else
  (void)folder;
#endif
}

const char* const kCheckpointEnding = ".ckpt";
const char* const kTemporaryEnding = ".tmp";

bool ends_with(const std::string& text, const std::string& ending) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the ending.
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Creates `path`, which must not exist yet, for writing and holds it locked until it is
// closed, so that a clean-up, here or in another process, leaves it alone. Null, with the
// reason in `error`, when it cannot.
std::FILE* create_locked(const fs::path& path, std::error_code& error) {
#ifdef _WIN32
  // No sharing but deletion: nobody else opens it, so no clean-up takes it, while the writer
  // itself can still rename it before it closes it.
  const HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error.assign(static_cast<int>(GetLastError()), std::system_category());
    return nullptr;
  }
  // The stream owns the handle from here on.
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  // Once the descriptor exists it owns the handle, so a failure after that closes the descriptor
  // only; closing both would close the handle twice.
  if (std::FILE* stream = descriptor < 0 ? nullptr : _fdopen(descriptor, "wb")) return stream;
  if (descriptor < 0) CloseHandle(handle);
  else _close(descriptor);
  error = std::make_error_code(std::errc::too_many_files_open);
  return nullptr;
#else
  // O_EXCL refuses a name that exists, even as a dangling link. O_CLOEXEC keeps a started program
  // from inheriting the descriptor, and with it the lock.
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    error.assign(errno, std::generic_category());
    return nullptr;
  }
  // flock rather than fcntl: its lock belongs to this descriptor, so that a clean-up in this
  // very process sees it too. A clean-up can take the file between its creation and its lock;
  // then it has no name left.
  struct stat opened {};
  // Waits if a clean-up holds the lock at this moment. A link count of zero afterwards means that
  // the clean-up removed the name, and writing on would fill a file nobody can find.
  if (flock(descriptor, LOCK_EX) == 0 && fstat(descriptor, &opened) == 0) {
    if (opened.st_nlink > 0) {
      if (std::FILE* stream = fdopen(descriptor, "wb")) return stream;
    } else {
      // No call failed here, so errno is set by hand to give the caller a reason.
      errno = ENOENT;
    }
  }
  // Read before close, which may overwrite errno.
  error.assign(errno, std::generic_category());
  close(descriptor);
  return nullptr;
#endif
}

// Removes the file `path` unless a writer holds it locked; a link is never followed.
void remove_unless_locked(const fs::path& path) {
#ifdef _WIN32
  // Opening it without sharing fails while a writer has it open; closing it deletes it.
  const HANDLE handle = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
#else
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging should the name
  // be a pipe without a writer.
  const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return;
  // The name is removed while the lock is held. A writer that has created the file but not yet
  // locked it waits in create_locked, then finds the link count at zero and gives up this name.
  if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
  close(descriptor);
#endif
}

// Whether `name` is exactly what temporary_checkpoint_name gives for some checkpoint.
bool is_checkpoint_temporary(const std::string& name) {
  if (name.empty() || name.front() != '.' || !ends_with(name, kTemporaryEnding)) return false;
  // For ".last.ckpt.42.tmp" this is "last.ckpt.42", split below into "last.ckpt" and 42. For the
  // bare name ".tmp" the length wraps to a huge value and substr returns "tmp", which has no dot
  // and is refused next.
  const std::string body = name.substr(1, name.size() - 1 - std::strlen(kTemporaryEnding));
  const std::size_t dot = body.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string file_name = body.substr(0, dot);
  unsigned int token = 0;
  const char* first = body.data() + dot + 1;
  const char* last = body.data() + body.size();
  const auto [end, error] = std::from_chars(first, last, token);
  // Building the name again and comparing refuses spellings that parse but are never produced,
  // such as a token written 007. A token too large for unsigned int already fails in from_chars.
  return error == std::errc() && end == last && ends_with(file_name, kCheckpointEnding) &&
         temporary_checkpoint_name(file_name, token) == name;
}

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

void write_file_atomically(const fs::path& path, const std::vector<char>& bytes) {
  // The temporary goes into the target's own folder because a rename cannot cross file systems. A
  // bare file name has no parent path and means the current folder.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::random_device random;
  fs::path temporary;
  std::FILE* out = nullptr;
  std::error_code error;
  // A name that a clean-up took before its lock, or that another write holds, gives way to a
  // fresh one.
  for (int attempt = 0; !out && attempt < 3; ++attempt) {
    temporary = folder / fs::u8path(temporary_checkpoint_name(path.filename().u8string(), random()));
    out = create_locked(temporary, error);
  }
  if (!out) throw CheckpointError("cannot write checkpoint file " + path.string() + ": " + error.message());
  // The bytes must be on disk before the rename; a short write skips both the sync and the rename.
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && sync_to_disk(out);
  // An earlier attempt may have left its reason here although a later one succeeded; kept, it
  // would be taken for a failed rename below.
  error.clear();
  // Renamed before it is closed, while still locked, so that no clean-up takes the finished file.
  if (written) fs::rename(temporary, path, error);
  // fclose stands first so that it runs even after a failed write.
  written = std::fclose(out) == 0 && written;
  if (!written || error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw CheckpointError("cannot write checkpoint file " + path.string() +
                          (error ? ": " + error.message() : std::string()));
  }
  sync_folder(folder);
}

std::vector<char> read_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before the error code, which a missing file may set as well.
  if (status.type() == fs::file_type::not_found) throw CheckpointError("checkpoint file not found: " + path.string());
  // A link loop or a folder that may not be searched is no missing file.
  if (error) throw CheckpointError("cannot read checkpoint file " + path.string() + ": " + error.message());
  // Checked here because opening a folder for reading can succeed on some systems and fail only at
  // the read.
  if (fs::is_directory(status)) throw CheckpointError(path.string() + " is a folder, not a checkpoint file");
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(open_for_reading(path), std::fclose);
  if (!in) throw CheckpointError("cannot read checkpoint file " + path.string() + ": " + std::strerror(errno));
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw CheckpointError("cannot read checkpoint file " + path.string() + ": " + error.message());
  // Refused before the buffer is allocated; a size equal to the limit is already too large.
  if (size >= kMaxArchiveBytes)
    throw CheckpointError("checkpoint file " + path.string() + " holds " + std::to_string(size) +
                          " bytes; files of 4 GiB or more are not read");
  std::vector<char> bytes(static_cast<std::size_t>(size));
  // Also catches a file that shrank after its size was taken. An empty file passes and is refused
  // by the signature check in read_checkpoint.
  if (std::fread(bytes.data(), 1, bytes.size(), in.get()) != bytes.size())
    throw CheckpointError("cannot read checkpoint file " + path.string());
  return bytes;
}

bool tests_false(const nlohmann::ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // Integers are converted as well, so 0 and 0.0 are treated alike.
  if (value.is_number()) return value.get<double>() == 0.0;
  return (value.is_string() || value.is_array() || value.is_object()) && value.empty();
}

// Reads the named entries of a loaded checkpoint, failing with the file's name.
class CheckpointReader {
public:
  // path_ is set before the body runs, because fail already needs it.
  CheckpointReader(const fs::path& path, const c10::IValue& root) : path_(path.string()) {
    if (!root.isGenericDict()) fail("holds no dictionary at its top");
    root_ = root.toGenericDict();
  }

  // Keys that are not text are passed over. A stored None is returned as a found value and differs
  // from an absent key: integer gives 0 for an absent "epoch" but fails on None.
  std::optional<c10::IValue> find(const std::string& key) const {
    for (const auto& entry : root_)
      if (entry.key().isString() && entry.key().toStringRef() == key) return entry.value();
    return std::nullopt;
  }

  // Marked noreturn because callers rely on it: json has no return after its catch, and the other
  // readers use the value straight after their check.
  [[noreturn]] void fail(const std::string& problem) const {
    throw CheckpointError("checkpoint file " + path_ + " " + problem);
  }

  // The one entry that must be present; the other readers fall back to an empty value or zero. The
  // order of the entries is kept.
  NamedTensors state_dict() const {
    const auto value = find("state_dict");
    if (!value) fail("holds no \"state_dict\"");
    if (!value->isGenericDict()) fail("has a \"state_dict\" that is not a dictionary");
    NamedTensors state;
    for (const auto& entry : value->toGenericDict()) {
      if (!entry.key().isString() || !entry.value().isTensor())
        fail("has a \"state_dict\" entry that is not a named tensor");
      state.emplace_back(entry.key().toStringRef(), entry.value().toTensor());
    }
    return state;
  }

  // Turns a conversion failure into a CheckpointError that names the file; the key serves the
  // message only.
  nlohmann::ordered_json json(const std::string& key, const c10::IValue& value) const {
    try {
      return ivalue_to_json(value);
    } catch (const std::invalid_argument& error) {
      fail("has an unreadable \"" + key + "\": " + error.what());
    }
  }

  // The dictionary under `key`; a value that tests false (none, zero, empty) counts as absent.
  nlohmann::ordered_json object(const std::string& key) const {
    const auto value = find(key);
    if (!value) return nlohmann::ordered_json::object();
    auto result = json(key, *value);
    // Runs before the type check, so a stored 0 or empty list passes as an absent dictionary,
    // whereas 5 or a filled list fails.
    if (tests_false(result)) return nlohmann::ordered_json::object();
    if (!result.is_object()) fail("has a \"" + key + "\" that is not a dictionary");
    return result;
  }

  std::int64_t integer(const std::string& key) const {
    const auto value = find(key);
    if (!value) return 0;
    if (!value->isInt()) fail("has a \"" + key + "\" that is not an integer");
    return value->toInt();
  }

  std::vector<c10::IValue> list(const std::string& key) const {
    const auto value = find(key);
    if (!value) return {};
    if (!value->isList()) fail("has a \"" + key + "\" that is not a list");
    const auto items = value->toListRef();
    // Copied out, since the reference points into the list and must not outlive it.
    return std::vector<c10::IValue>(items.begin(), items.end());
  }

private:
  std::string path_;
  // Needs a typed empty dictionary to start from; the constructor replaces it.
  Dict root_ = new_dict();
};

}  // namespace

c10::IValue json_to_ivalue(const nlohmann::ordered_json& value) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Kind::null: return c10::IValue();
    case Kind::boolean: return c10::IValue(value.get<bool>());
    case Kind::number_integer: return c10::IValue(value.get<std::int64_t>());
    // The JSON parser gives non-negative integers this kind. Checkpoints hold signed 64-bit
    // integers, so 9223372036854775807 is stored and one more throws instead of wrapping to a
    // negative number.
    case Kind::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("integer " + value.dump() + " is too large for a checkpoint");
      return c10::IValue(static_cast<std::int64_t>(number));
    }
    case Kind::number_float: return c10::IValue(value.get<double>());
    case Kind::string: return c10::IValue(value.get<std::string>());
    case Kind::array: {
      List list(c10::AnyType::get());
      for (const auto& item : value) list.push_back(json_to_ivalue(item));
      return c10::IValue(list);
    }
    case Kind::object: {
      Dict dict = new_dict();
      for (const auto& [key, item] : value.items()) dict.insert(key, json_to_ivalue(item));
      return c10::IValue(dict);
    }
    // Reached by binary and discarded values.
    default: throw std::invalid_argument("a JSON value of kind " + std::string(value.type_name()) + " has no checkpoint form");
  }
}

nlohmann::ordered_json ivalue_to_json(const c10::IValue& value) {
  if (value.isNone()) return nullptr;
  if (value.isBool()) return value.toBool();
  if (value.isInt()) return value.toInt();
  if (value.isDouble()) return value.toDouble();
  if (value.isString()) return value.toStringRef();
  // A tuple becomes an array too, so written back through json_to_ivalue it returns as a list.
  if (value.isList() || value.isTuple()) {
    auto array = nlohmann::ordered_json::array();
    if (value.isList()) {
      for (const auto& item : value.toListRef()) array.push_back(ivalue_to_json(item));
    } else {
      for (const auto& item : value.toTupleRef().elements()) array.push_back(ivalue_to_json(item));
    }
    return array;
  }
  if (value.isGenericDict()) {
    auto object = nlohmann::ordered_json::object();
    for (const auto& entry : value.toGenericDict()) {
      // JSON objects take text keys only, so a dictionary keyed by integers is refused rather than
      // having its keys rewritten.
      if (!entry.key().isString()) throw std::invalid_argument("a dictionary with a key that is not text");
      object[entry.key().toStringRef()] = ivalue_to_json(entry.value());
    }
    return object;
  }
  // Tensors end here as well: none may sit inside the JSON parts of a checkpoint.
  throw std::invalid_argument("a value of kind " + std::string(value.tagKind()) + " has no JSON form");
}

// For "last.ckpt" and 42 this gives ".last.ckpt.42.tmp". is_checkpoint_temporary takes the name
// apart again, so the two must change together.
std::string temporary_checkpoint_name(const std::string& file_name, unsigned int token) {
  return "." + file_name + "." + std::to_string(token) + kTemporaryEnding;
}

void remove_stale_checkpoint_temporaries(const fs::path& folder) {
  std::error_code error;
  // A folder that is missing or cannot be listed sets the error and ends the loop quietly; nothing
  // is thrown for it.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    // symlink_status looks at the entry itself, so a link to a regular file does not qualify. When
    // the query fails the type is not regular, and the entry is left alone.
    if (fs::is_regular_file(entry->symlink_status(ignored)) &&
        is_checkpoint_temporary(entry->path().filename().u8string()))
      remove_unless_locked(entry->path());
  }
}

void write_checkpoint(const fs::path& path, const Checkpoint& checkpoint) {
  Dict state = new_dict();
  // Detached and moved to the CPU, so the file carries no gradient history and can be loaded
  // without the device it was trained on. insert keeps the first of two equal names.
  for (const auto& [name, tensor] : checkpoint.state_dict) state.insert(name, tensor.detach().cpu());
  List optimizers(c10::AnyType::get());
  for (const auto& archive : checkpoint.optimizer_states) optimizers.push_back(archive);
  List schedulers(c10::AnyType::get());
  for (const auto& scheduler : checkpoint.lr_schedulers) schedulers.push_back(json_to_ivalue(scheduler));

  Dict root = new_dict();
  root.insert("state_dict", state);
  root.insert("hyper_parameters", json_to_ivalue(checkpoint.hyper_parameters));
  root.insert("epoch", checkpoint.epoch);
  root.insert("global_step", checkpoint.global_step);
  root.insert("optimizer_states", optimizers);
  root.insert("lr_schedulers", schedulers);
  root.insert("callbacks", json_to_ivalue(checkpoint.callbacks));
  // Written only when set, so that a reader can tell an unknown number of epochs from zero.
  if (checkpoint.epochs_completed)
    root.insert("loops", json_to_ivalue({{"epochs_completed", *checkpoint.epochs_completed}}));
  // The archive is complete in memory before the disk is touched; a value that cannot be converted
  // throws earlier and leaves an existing file as it was.
  write_file_atomically(path, torch::pickle_save(root));
}

Checkpoint read_checkpoint(const fs::path& path) {
  const std::vector<char> bytes = read_file(path);
  // The zip container of torch::pickle_save and torch.save; anything else is
  // refused before its contents are looked at.
  static const char zip_magic[] = {'P', 'K', '\x03', '\x04'};
  // The size test protects memcmp, which reads four bytes.
  if (bytes.size() < sizeof zip_magic || std::memcmp(bytes.data(), zip_magic, sizeof zip_magic) != 0)
    throw CheckpointError(path.string() + " is not a checkpoint file");
  c10::IValue root;
  try {
    root = load_checkpoint_archive(bytes);
  } catch (const ArchiveError& error) {
    throw CheckpointError("checkpoint file " + path.string() + " cannot be read: " + error.what());
  }
  const CheckpointReader reader(path, root);
  Checkpoint checkpoint;
  checkpoint.state_dict = reader.state_dict();
  // Hyper-parameters that test false give way to "hparams", as the training framework's readers take them.
  checkpoint.hyper_parameters = reader.object("hyper_parameters");
  // Also taken when "hyper_parameters" is absent, since object returns an empty dictionary for
  // that.
  if (checkpoint.hyper_parameters.empty()) checkpoint.hyper_parameters = reader.object("hparams");
  checkpoint.epoch = reader.integer("epoch");
  checkpoint.global_step = reader.integer("global_step");
  for (const auto& archive : reader.list("optimizer_states")) {
    // Only the kind is checked here; load_optimizer_state checks that it is a one-dimensional byte
    // tensor.
    if (!archive.isTensor()) reader.fail("has an optimiser state that is not a saved archive");
    checkpoint.optimizer_states.push_back(archive.toTensor());
  }
  for (const auto& scheduler : reader.list("lr_schedulers"))
    checkpoint.lr_schedulers.push_back(reader.json("lr_schedulers", scheduler));
  checkpoint.callbacks = reader.object("callbacks");
  const auto loops = reader.object("loops");
  // loops is const, and reading a key that is not there through a const object is undefined, hence
  // the test first.
  if (loops.contains("epochs_completed")) {
    if (!loops["epochs_completed"].is_number_integer()) reader.fail("has an unreadable \"loops\"");
    checkpoint.epochs_completed = loops["epochs_completed"].get<std::int64_t>();
  }
  return checkpoint;
}

// Walks each module without recursion, so its parameters come first, then its buffers, then the
// modules below it under their dotted paths. The detached tensors share storage with the module;
// load_module_state_dict depends on that to write into it.
NamedTensors module_state_dict(const torch::nn::Module& module) {
  NamedTensors state;
  auto add = [&state](const std::string& prefix, const torch::nn::Module& part) {
    for (const auto& parameter : part.named_parameters(false))
      state.emplace_back(join_name(prefix, parameter.key()), parameter.value().detach());
    for (const auto& buffer : part.named_buffers(false))
      state.emplace_back(join_name(prefix, buffer.key()), buffer.value().detach());
  };
  add("", module);
  for (const auto& child : module.named_modules("", false)) add(child.key(), *child.value());
  return state;
}

// Compares everything before it copies anything, so a misfit in one name or shape leaves the
// module unchanged. The comparison is strict both ways: names missing from the saved state and
// names unknown to the module both fail.
void load_module_state_dict(torch::nn::Module& module, const NamedTensors& state) {
  const NamedTensors targets = module_state_dict(module);
  std::vector<std::string> missing, unexpected, mismatched;
  std::vector<std::pair<torch::Tensor, torch::Tensor>> copies;
  for (const auto& target : targets) {
    const auto source =
        std::find_if(state.begin(), state.end(), [&](const auto& entry) { return entry.first == target.first; });
    if (source == state.end()) {
      missing.push_back(target.first);
    } else if (source->second.sizes() != target.second.sizes()) {
      mismatched.push_back(target.first + ": saved " + describe(source->second) + ", model " + describe(target.second));
    } else {
      // Only shapes have been compared; copy_ converts the element type and moves between devices
      // where the two differ.
      copies.emplace_back(target.second, source->second);
    }
  }
  for (const auto& entry : state) {
    const bool known = std::any_of(targets.begin(), targets.end(), [&](const auto& target) { return target.first == entry.first; });
    if (!known) unexpected.push_back(entry.first);
  }
  if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
    std::string message = "the saved weights do not fit " + module.name() + ":";
    auto add = [&message](const char* what, const std::vector<std::string>& names) {
      // Groups without names are left out, so a message reads for instance "missing a.weight,
      // b.weight. unexpected c.bias."
      if (names.empty()) return;
      message += std::string(" ") + what;
      for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : " ") + names[i];
      message += ".";
    };
    add("missing", missing);
    add("unexpected", unexpected);
    add("size mismatch for", mismatched);
    throw std::invalid_argument(message);
  }
  // Keeps the copies out of the gradient history, even when a saved tensor requires gradients.
  torch::NoGradGuard no_grad;
  for (auto& [target, source] : copies) target.copy_(source);
}

// Packs the optimiser's archive into a byte tensor, one element per byte, so that it can be stored
// as an ordinary value in the checkpoint's "optimizer_states" list.
torch::Tensor save_optimizer_state(const torch::optim::Optimizer& optimizer) {
  torch::serialize::OutputArchive archive;
  optimizer.save(archive);
  std::ostringstream stream;
  archive.save_to(stream);
  const std::string bytes = stream.str();
  torch::Tensor tensor = torch::empty({static_cast<std::int64_t>(bytes.size())}, torch::kUInt8);
  std::memcpy(tensor.data_ptr(), bytes.data(), bytes.size());
  return tensor;
}

void load_optimizer_state(torch::optim::Optimizer& optimizer, const torch::Tensor& archive) {
  if (archive.scalar_type() != torch::kUInt8 || archive.dim() != 1)
    throw std::invalid_argument("an optimiser state must be a one-dimensional byte tensor");
  // load_from reads one plain run of memory, which a strided view or a tensor on another device
  // does not offer.
  const torch::Tensor bytes = archive.contiguous().cpu();
  try {
    torch::serialize::InputArchive input;
    input.load_from(static_cast<const char*>(bytes.data_ptr()), static_cast<std::size_t>(bytes.numel()));
    optimizer.load(input);
    // Loading keeps the optimiser's own group settings; the rates it ran at
    // are part of the state to resume.
    torch::serialize::InputArchive groups;
    input.read("param_groups", groups);
    // Must follow optimizer.load. The count is that of the running optimiser; a group the archive
    // lacks makes read throw, which is reported as a misfit.
    for (std::size_t i = 0; i < optimizer.param_groups().size(); ++i) {
      torch::serialize::InputArchive group, options;
      groups.read("param_groups/" + std::to_string(i), group);
      group.read("options", options);
      c10::IValue lr;
      // Options without a stored rate leave the group's present rate as it is.
      if (options.try_read("lr", lr)) optimizer.param_groups()[i].options().set_lr(lr.toDouble());
    }
  } catch (const c10::Error& error) {
    throw std::invalid_argument(std::string("the saved optimiser state does not fit: ") +
                                error.what_without_backtrace());
  }
}

}  // namespace trainer
