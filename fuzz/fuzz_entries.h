#pragma once
// One entry per reader of outside files: each feeds one input to its reader the way the
// workbench calls it. The reader may refuse the input with its own error, which the entry
// swallows; anything else escapes: another exception, a broken promise of the result
// (thrown as FuzzFinding), or a crash. libFuzzer drives the entries in the clang fuzz build,
// and the replay test feeds them every corpus file in the normal build.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quarlo::fuzz {

using FuzzEntry = void (*)(const std::uint8_t* data, std::size_t size);

// A result that breaks what its reader promises for every input it accepts.
class FuzzFinding : public std::logic_error {
public:
  explicit FuzzFinding(const std::string& what) : std::logic_error(what) {}
};

// The stand-in's LAS reading of one well file.
void fuzz_las(const std::uint8_t* data, std::size_t size);
// The text-table reader, with the data service's options and a few others.
void fuzz_loadtxt(const std::uint8_t* data, std::size_t size);
// The launch file's token rule and the database and project it names.
void fuzz_launch_file(const std::uint8_t* data, std::size_t size);
// The saved-model table's reading of a checkpoint. An input that is no zip container is
// taken as the pickled dictionary of a checkpoint and wrapped into one, so that mutations
// reach the unpickler past the container's checksums.
void fuzz_checkpoint(const std::uint8_t* data, std::size_t size);

}  // namespace quarlo::fuzz
