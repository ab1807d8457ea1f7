// The libFuzzer program of one entry, chosen when it is built (QUARLO_FUZZ_ENTRY).
#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarlo::fuzz::QUARLO_FUZZ_ENTRY(data, size);
  return 0;
}
