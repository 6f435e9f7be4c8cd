// Launch shapes and the arguments of the kernels, in each kernel's parameter
// order. Read by every backend: the CUDA launches, the CPU twins, the plain
// reference loops and the device emulator.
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
    const float* class1;   ///< first staged class block, n1 samples, row stride m
    const float* class2;   ///< second staged class block, n2 samples, row stride m
    unsigned n1, n2;       ///< samples per class
    unsigned m;            ///< padded gene count: row stride, side of the outputs
    float* primary;        ///< m*m
    float* secondary;      ///< m*m
    int* direction;        ///< m*m
};

struct TripletKernelArgs {
    const float* class1;
    const float* class2;
    unsigned n1, n2;
    unsigned m;            ///< padded gene count
    unsigned k;            ///< third (smallest) gene
    float* scores;         ///< m*m
};

struct MaxKernelArgs {
    const float* matrix;   ///< row b at b*n .. b*n+n-1
    unsigned n;            ///< row stride and columns searched per row
    unsigned m;            ///< multiplier of the reported flat index
    float* maxima;         ///< one per block
    unsigned* indices;     ///< one per block
    const float* mask;     ///< one per block; non-zero = row excluded
};

struct ClearKernelArgs {
    float* matrix;
    unsigned n;            ///< row stride, cells cleared in the row and column
    unsigned a;            ///< column to clear
    unsigned b;            ///< row to clear and to mark in the mask
    float* mask;
};

/// A band of rows of the pair score matrix, primary scores only: band row b
/// holds matrix row rowBegin + b, every column 0 .. m - 1, each cell as the
/// pair kernel scores it (0.0 on and above the diagonal).
struct PairBandKernelArgs {
    const float* class1;  ///< first staged class block, n1 samples, row stride m
    const float* class2;  ///< second staged class block, n2 samples, row stride m
    unsigned n1, n2;      ///< samples per class
    unsigned m;           ///< padded gene count: row stride of the blocks and of the band
    unsigned rowBegin;    ///< matrix row of band row 0
    float* primary;       ///< band rows x m
};

/// The best cells of every row of a band, in the order the maximum search
/// would pick them (larger score first, equal scores in the tree order of
/// their columns): only cells of a real gene pair (column < min(row, genes),
/// row < genes) with a positive score, at most `keep` of them.
struct PairCandidatesKernelArgs {
    const float* primary;  ///< band rows x m scores (PairBandKernelArgs::primary)
    unsigned m;            ///< row stride of the band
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
    const float* primary;    ///< band rows x m primary scores
    const float* secondary;  ///< band rows x m secondary scores
    unsigned m;              ///< row stride of the band, and columns searched
    unsigned keep;           ///< candidates per row, at least 1
    float* values;           ///< band rows x keep: primary scores, best first; 0.0 where no cell
    float* secondaries;      ///< band rows x keep: their secondary scores; 0.0 where no cell
    unsigned* columns;       ///< band rows x keep: their columns; kNoColumn where no cell
};

}  // namespace velmora
