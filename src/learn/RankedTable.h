// A table ranked within samples, as every training and every validation
// reads it: gene g of sample s at ranks[s * genes + g].
#pragma once

#include "parser/FileParser.h"

#include <memory>

namespace velmora {
namespace learn {

/// A view of ranks held elsewhere.
struct RankedTable {
    const float* ranks = nullptr;
    unsigned genes = 0;
    unsigned samples = 0;
};

/// Ranks of their own.
struct RankedData {
    std::unique_ptr<float[]> ranks;
    unsigned genes = 0;
    unsigned samples = 0;
    RankedTable view() const { return {ranks.get(), genes, samples}; }
};

/// The sample-major ranks of every gene of a loaded table (its label row
/// left out): each sample's values replaced by their tied ranks within the
/// sample. The table itself is left as it was read.
RankedData rankWithinSamples(const FileParser<float>& table);

}  // namespace learn
}  // namespace velmora
