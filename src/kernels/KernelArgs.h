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

}  // namespace velmora
