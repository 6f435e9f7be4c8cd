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

}  // namespace velmora
