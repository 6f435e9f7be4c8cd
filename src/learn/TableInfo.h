// What a run knows of the table it trained on, besides its ranks: the file,
// its size and its names, held once for the report, the model file and the
// figure.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace velmora {
namespace learn {

struct TableInfo {
    std::string inputFile;                ///< as given on the command line
    bool namesRead = false;               ///< -p: the genes are named in the file
    unsigned genes = 0;                   ///< gene lines of the file
    unsigned samples = 0;                 ///< value columns
    std::vector<std::string> rowHeaders;  ///< entry 0 names the label row, g + 1 gene g
    /// The samples' names from the table's header line, one per sample
    /// trained on; empty when the table has none.
    std::vector<std::string> sampleNames;
    /// What classes 0 and 1 are called (--labels with --classes, a CLS
    /// file); empty when they are just labels 0 and 1.
    std::array<std::string, 2> classNames;

    bool namedClasses() const { return !classNames[0].empty() || !classNames[1].empty(); }
    /// Class c as a person reads it: its name, or "label c".
    std::string className(int c) const
    {
        return classNames[c].empty() ? "label " + std::to_string(c) : classNames[c];
    }

    /// The name of gene g (0-based) of the file.
    const std::string& geneName(unsigned g) const { return rowHeaders[std::size_t(g) + 1]; }
};

}  // namespace learn
}  // namespace velmora
