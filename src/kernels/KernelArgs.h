// Launch shapes and the arguments of the kernels, in each kernel's parameter
// order. Read by every backend: the CUDA launches, the CPU twins, the plain
// reference loops and the device emulator. Each argument structure names its
// kernel (kKernel), for the messages of a launch that cannot be made.
#pragma once

namespace velmora {

struct Dim3 {
    unsigned x = 1, y = 1, z = 1;
};

struct LaunchShape {
    Dim3 grid;
    Dim3 block;
};

struct PairKernelArgs {
    static constexpr const char* kKernel = "tspKernel";
    const float* class1;   ///< first staged class block, n1 samples, row stride m
    const float* class2;   ///< second staged class block, n2 samples, row stride m
    unsigned n1, n2;       ///< samples per class
    unsigned m;            ///< padded gene count: row stride, side of the outputs
    float* primary;        ///< m*m
    float* secondary;      ///< m*m
    int* direction;        ///< m*m
};

struct TripletKernelArgs {
    static constexpr const char* kKernel = "tstKernel";
    const float* class1;
    const float* class2;
    unsigned n1, n2;
    unsigned m;            ///< padded gene count
    unsigned k;            ///< third (smallest) gene
    float* scores;         ///< m*m
};

struct MaxKernelArgs {
    static constexpr const char* kKernel = "maxKernel";
    const float* matrix;   ///< row b at b*n .. b*n+n-1
    unsigned n;            ///< row stride and columns searched per row
    unsigned m;            ///< multiplier of the reported flat index
    float* maxima;         ///< one per block
    unsigned* indices;     ///< one per block
    const float* mask;     ///< one per block; non-zero = row excluded
};

struct ClearKernelArgs {
    static constexpr const char* kKernel = "clearKernel";
    float* matrix;
    unsigned n;            ///< row stride, cells cleared in the row and column
    unsigned a;            ///< column to clear
    unsigned b;            ///< row to clear and to mark in the mask
    float* mask;
};

/// A band of rows of the pair score matrix, primary scores only: band row b
/// holds matrix row i = rowBegin + b, its cells j < i as the pair kernel
/// scores them; the cells on and above the diagonal are not written. The
/// launch is pairgrid::bandShape(rowBegin, rows) (kernels/PairGeometry.h).
struct PairBandKernelArgs {
    static constexpr const char* kKernel = "pairBandKernel";
    const float* class1;  ///< first staged class block, n1 samples, row stride m
    const float* class2;  ///< second staged class block, n2 samples, row stride m
    unsigned n1, n2;      ///< samples per class
    unsigned m;           ///< padded gene count (a multiple of 16): row stride of blocks, band
    unsigned rowBegin;    ///< matrix row of band row 0
    unsigned rows;        ///< band rows; rowBegin + rows <= m
    float* primary;       ///< band rows x m
};

/// The best cells of every row of a band, in the order the maximum search
/// would pick them (larger score first, equal scores in the tree order of
/// their columns): only cells of a real gene pair (column < min(row, genes),
/// row < genes) with a positive score, at most `keep` of them. Eight threads
/// per band row: the grid's blocks hold the rows in order, blockDim.x / 8
/// each (pairgrid::candidatesShape).
struct PairCandidatesKernelArgs {
    static constexpr const char* kKernel = "pairCandidatesKernel";
    const float* primary;  ///< band rows x m scores (PairBandKernelArgs::primary)
    unsigned m;            ///< row stride of the band (a multiple of 16)
    unsigned rowBegin;     ///< matrix row of band row 0
    unsigned genes;        ///< real (unpadded) gene count
    unsigned keep;         ///< candidates per row, at least 1
    float* values;         ///< band rows x keep: scores, best first; 0.0 where no cell
    unsigned* columns;     ///< band rows x keep: their columns; kNoColumn where no cell
};

/// Both in one pass, for backends that keep the candidates while they score
/// (no band of scores is written): rows rowBegin .. rowBegin + rows - 1.
struct PairBandCandidatesArgs {
    const float* class1;
    const float* class2;
    unsigned n1, n2;
    unsigned m;
    unsigned rowBegin;
    unsigned rows;
    unsigned genes;
    unsigned keep;
    float* values;      ///< rows x keep
    unsigned* columns;  ///< rows x keep
};

/// Both scores of the cells of some listed rows of the pair score matrix that
/// reach the row's threshold, for the secondary order's tie resolution: band
/// row b holds matrix row rows[b]; its cell (b, j) with j < rows[b] < genes
/// gets the primary and the secondary score as the pair kernel computes them
/// when the primary score is pickable and not below thresholds[b]
/// (cell::reachesThreshold), every other cell 0.0 and 0.0.
struct PairTieBandKernelArgs {
    static constexpr const char* kKernel = "pairTieBandKernel";
    const float* class1;      ///< first staged class block, n1 samples, row stride m
    const float* class2;      ///< second staged class block, n2 samples, row stride m
    unsigned n1, n2;          ///< samples per class
    unsigned m;               ///< padded gene count: row stride of the blocks and of the band
    const unsigned* rows;     ///< band rows: the matrix row of each
    const float* thresholds;  ///< band rows: the primary score a cell must reach
    unsigned genes;           ///< real (unpadded) gene count
    float* primary;           ///< band rows x m
    float* secondary;         ///< band rows x m
};

/// The best `keep` pickable cells of every row of a tie band
/// (PairTieBandKernelArgs), in the secondary order (cell::tieBefore).
struct PairTieCandidatesKernelArgs {
    static constexpr const char* kKernel = "pairTieCandidatesKernel";
    const float* primary;    ///< band rows x m primary scores
    const float* secondary;  ///< band rows x m secondary scores
    unsigned m;              ///< row stride of the band, and columns searched
    unsigned keep;           ///< candidates per row, at least 1
    float* values;           ///< band rows x keep: primary scores, best first; 0.0 where no cell
    float* secondaries;      ///< band rows x keep: their secondary scores; 0.0 where no cell
    unsigned* columns;       ///< band rows x keep: their columns; kNoColumn where no cell
};

/// Bit masks of the gene pairs (g, a) for a set of anchor genes a, as the
/// triplet search counts its orderings from them. Anchor slot s is gene
/// anchorFirst + s * anchorStride. For slot s and gene g < genes, the words
/// less[(g * anchors + s) * (words1 + words2) + w] hold one bit per sample:
/// words 0 .. words1 - 1 the first class's samples (bit b of word w: sample
/// 64 w + b), then words2 words of the second class's; bit set when x_g <
/// x_a in that sample. equal, in the same layout: x_g == x_a. Bits past a
/// class's last sample are 0.
struct TripletMaskKernelArgs {
    static constexpr const char* kKernel = "tripletMaskKernel";
    const float* class1;  ///< first staged class block, n1 samples, row stride m
    const float* class2;  ///< second staged class block, n2 samples, row stride m
    unsigned n1, n2;      ///< samples per class
    unsigned m;           ///< row stride of the blocks (the padded gene count)
    unsigned genes;       ///< genes g = 0 .. genes - 1 get masks
    unsigned anchorFirst, anchorStride, anchors;
    unsigned words1, words2;    ///< (n1 + 63) / 64 and (n2 + 63) / 64
    unsigned long long* less;   ///< genes x anchors x (words1 + words2)
    unsigned long long* equal;  ///< the same layout
};

/// The best cells of every row of the triplet score matrices of a tile of
/// third genes, in the order the maximum search would pick them (larger score
/// first, equal scores in the tree order of their columns), as the pair
/// candidates are kept: slot s stands for third gene k = kFirst + s * kStride
/// (increasing in s), and row rowBegin + b (b < the grid's x extent) keeps
/// the cells (row, j), k < j < row < genes, whose triplet score is positive,
/// at most keep of them. The masks are those of TripletMaskKernelArgs with
/// the slots' third genes as anchors, for all genes. A class of
/// cell::kTripletCountingLimit samples or more is summed in sample order.
struct TripletCandidatesKernelArgs {
    static constexpr const char* kKernel = "tripletCandidatesKernel";
    const float* class1;  ///< first staged class block, n1 samples, row stride m
    const float* class2;  ///< second staged class block, n2 samples, row stride m
    unsigned n1, n2;
    unsigned m;
    unsigned genes;  ///< real (unpadded) gene count
    unsigned kFirst, kStride, kCount;
    unsigned words1, words2;
    const unsigned long long* less;  ///< genes x kCount x (words1 + words2)
    const unsigned long long* equal;
    unsigned rowBegin;  ///< the row of x-block 0
    unsigned keep;      ///< candidates per row, at least 1
    /// Non-zero: every cell summed in sample order. The counting assumes no
    /// NaN in the class blocks; the caller sets this when there is one.
    unsigned sampleOrder;
    float* values;      ///< kCount x rows x keep: scores, best first; 0.0 where no cell
    unsigned* columns;  ///< kCount x rows x keep: their columns; kNoColumn where no cell
};

}  // namespace velmora
