#pragma once
// The container of a checkpoint file as LibTorch's serialisation writes it: a zip archive of
// uncompressed records, "data.pkl" (a pickle program that builds the checkpoint's value) and
// one "data/<key>" record per tensor storage. LibTorch's unpickler trusts its input: a
// damaged or hostile program can make it read outside its buffers or reserve gigabytes. So
// container and program are checked first, against what LibTorch's pickler writes, and the
// tensors built are checked against their records.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace c10 {
class IValue;
}

namespace trainer {

// Why an archive is refused; the message gives the reason, the caller adds the file.
class ArchiveError : public std::runtime_error {
public:
  explicit ArchiveError(const std::string& reason) : std::runtime_error(reason) {}
};

// Containers of this size or more keep their sizes in zip64 records, which are not read.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{0xFFFFFFFF};

// Record name without the archive's folder ("data.pkl", "data/0") -> its size in bytes.
using RecordSizes = std::map<std::string, std::size_t>;

// The value the archive's program builds, every tensor on the CPU and within its record.
// ArchiveError for anything else.
c10::IValue load_checkpoint_archive(const std::vector<char>& bytes);

// Refuses, with ArchiveError, a program that LibTorch's unpickler would not run to a sound
// value: opcodes and globals its pickler never writes, arguments past the end, stack and
// mark underflow, memo slots it would have to invent, storages larger than their record
// in `records`, containers that hold themselves and nesting deeper than a checkpoint needs.
void check_pickle_program(std::string_view program, const RecordSizes& records);

}  // namespace trainer
