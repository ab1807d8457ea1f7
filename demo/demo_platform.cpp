// demo_platform [--seed N] FOLDER: writes the bundled demo platform into FOLDER.

#include "demo/demo_tree.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: demo_platform [--seed N] FOLDER\n"
                       "Writes the demo platform into FOLDER, which must not exist yet or be empty.\n");
  // Status 2 marks a bad command line, as opposed to 1 for a failed write.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = demo::kDefaultSeed;
  const char* folder = nullptr;
  for (int i = 1; i < argc; ++i) {
    // A trailing --seed without a value fails this test, starts with a dash and so ends in
    // usage().
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      const char* text = argv[++i];
      const char* end = text + std::strlen(text);
      const auto [stop, error] = std::from_chars(text, end, seed);
      // Requiring stop to reach the end refuses "12x"; from_chars itself refuses a minus sign for
      // an unsigned type and reports values beyond 64 bits.
      if (error != std::errc() || stop != end || stop == text) {
        std::fprintf(stderr, "demo_platform: the seed '%s' is not a whole number\n", text);
        return 2;
      }
    } else if (!folder && argv[i][0] != '-') {
      // A second folder, or one starting with a dash, falls through to usage().
      folder = argv[i];
    } else {
      return usage();
    }
  }
  if (!folder) return usage();
  try {
    demo::write_demo_platform(folder, seed);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo_platform: %s\n", error.what());
    return 1;
  }
  std::printf("demo platform written to %s (seed %llu)\n", folder, static_cast<unsigned long long>(seed));
  return 0;
}
