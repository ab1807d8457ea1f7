#pragma once
// The bundled demo platform: the platform's folders and a LAS store of two databases.
// demo/README.md shows the tree.

#include <cstdint>
#include <filesystem>

namespace demo {

inline constexpr std::uint64_t kDefaultSeed = 2020;
inline constexpr const char* kDefaultDatabase = "demo_field";
inline constexpr const char* kDefaultProject = "north_block";

// Writes the tree for seed into folder, which must not exist yet or be an empty folder.
// The tree is built in "<folder>.partial" and renamed into place, so that a folder that
// exists holds a whole tree. Throws std::runtime_error or std::filesystem::filesystem_error
// naming the path at fault.
void write_demo_platform(const std::filesystem::path& folder, std::uint64_t seed);

}  // namespace demo
