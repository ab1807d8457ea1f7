#pragma once
// Loading the well files of one project folder, several files at once.

#include "pybo/las_reader.h"

#include <filesystem>
#include <vector>

namespace pybo {

// Reads the *.las files of folder (not of its sub-folders) in the order of their names,
// spread over the machine's cores. A file that is no readable well is left out with one
// line on standard error that names it and gives the reason. Every other file is a well of
// its own, as a platform never holds two wells of one name in a project: a name that an
// earlier file holds (compared in lower case) gives way to the file name without its
// ending, then to that name with " (2)", " (3)", ..., with one line on standard error that
// names the file and the name it got. Folder errors throw std::filesystem::filesystem_error.
std::vector<LasLog> load_project_wells(const std::filesystem::path& folder);

}  // namespace pybo
