#pragma once
// Loading the well files of one project folder, several files at once.

#include "pybo/las_reader.h"

#include <filesystem>
#include <vector>

namespace pybo {

// Reads the *.las files of folder (not of its sub-folders) in the order of their names,
// spread over the machine's cores. A file that is no readable well is left out with one
// line on standard error that names it and gives the reason. Folder errors throw
// std::filesystem::filesystem_error.
std::vector<LasLog> load_project_wells(const std::filesystem::path& folder);

}  // namespace pybo
