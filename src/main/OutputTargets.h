// The files a run writes, checked against each other and against the files
// it reads before any of them is opened.
#pragma once

#include "main/OutputFile.h"

#include <string>
#include <vector>

namespace velmora {

/// A file named on the command line: what it is in messages, and its name.
struct NamedFile {
    std::string what;  // "-o", "--model", "the input file", ...
    std::string path;
};

/// True when both names lead to one file: the same device and inode for files
/// that exist (so hard and symbolic links count), the same place for files
/// that do not exist yet.
bool sameFile(const std::string& a, const std::string& b);

/// The first clash among the outputs, or between an output and an input, as
/// a one-line message; empty when there is none.
std::string clashOf(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

}  // namespace velmora
