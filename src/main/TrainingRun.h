// What a tsp or tst run learned, kept for the outputs that come after the
// report: the model file, the figure and the blocks of the extensions.
#pragma once

#include "common/ScoreElement.h"
#include "main/Options.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora {

struct TrainingRun {
    const RunSettings* settings = nullptr;
    std::string backend;     ///< the runtime's description
    unsigned fileGenes = 0;  ///< genes in the file
    unsigned samples = 0;
    unsigned class0 = 0, class1 = 0;      ///< samples per class (labels truncated)
    std::vector<float> labels;            ///< the label row
    std::vector<std::string> rowHeaders;  ///< entry 0 names the label row, g + 1 gene g
    std::vector<float> ranks;             ///< sample-major ranks of every gene (GetData)
    std::vector<float> values;            ///< the file's own values, sample-major (only for --plot)
    std::vector<unsigned> kept;           ///< filter order; empty without -N
    unsigned genes = 0;                   ///< genes searched
    std::unique_ptr<float[]> block0, block1;      ///< the class blocks searched
    std::vector<ScoreElement> results;            ///< best first
    std::vector<float> class0Probs, class1Probs;  ///< the best triplet's orderings

    /// The file's gene (0-based) of a position of the searched blocks.
    unsigned fileGene(unsigned position) const { return kept.empty() ? position : kept[position]; }
};

}  // namespace velmora
