// One scored gene pair or triplet, as produced by the searches.
#pragma once

#include <cstdint>

struct ScoreElement {
    // 0-based gene positions in the class blocks the search was given.
    // Pair: indexi < indexj, indexk unused (0).
    // Triplet: indexk < indexi < indexj.
    std::uint32_t indexi;
    std::uint32_t indexj;
    std::uint32_t indexk;
    float primary;
    float secondary;  // pair: secondary score; triplet: -1.0
};
