// The calls through which the host routines reach a compute device.
//
// Two backends implement this interface: the CUDA backend (real kernels on an
// NVIDIA GPU) and the host backend (the same kernels on CPU threads). The host
// routines (TSP, DisjointPairKernel, TST) are written once against it and do not
// know which backend runs. Every call reports a status instead of throwing, so
// the callers map failures to their own fixed messages.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velmora {

enum class CopyKind { HostToDevice = 1, DeviceToHost = 2 };

struct Dim3 {
    unsigned x = 1, y = 1, z = 1;
};

struct LaunchShape {
    Dim3 grid;
    Dim3 block;
};

// Arguments of the four kernels, in the kernels' parameter order.
struct PairKernelArgs {
    const float* class1;   // first staged class block, n1 samples, row stride m
    const float* class2;   // second staged class block, n2 samples, row stride m
    unsigned n1, n2;       // samples per class
    unsigned m;            // padded gene count: row stride, side of the outputs
    float* primary;        // m*m
    float* secondary;      // m*m
    int* direction;        // m*m
};

struct TripletKernelArgs {
    const float* class1;
    const float* class2;
    unsigned n1, n2;
    unsigned m;            // padded gene count
    unsigned k;            // third (smallest) gene
    float* scores;         // m*m
};

struct MaxKernelArgs {
    const float* matrix;   // row b at b*n .. b*n+n-1
    unsigned n;            // row stride and columns searched per row
    unsigned m;            // multiplier of the reported flat index
    float* maxima;         // one per block
    unsigned* indices;     // one per block
    const float* mask;     // one per block; non-zero = row excluded
};

struct ClearKernelArgs {
    float* matrix;
    unsigned n;            // row stride, cells cleared in the row and column
    unsigned a;            // column to clear
    unsigned b;            // row to clear and to mark in the mask
    float* mask;
};

class Runtime {
public:
    virtual ~Runtime() = default;

    /// Short backend name for the user ("host" or "cuda").
    virtual std::string name() const = 0;
    /// One line that tells the user which backend runs and on what.
    virtual std::string describe() const = 0;
    /// Select the device; the status is informative only.
    virtual bool setDevice(int device) = 0;
    /// Bytes of device memory that can still be obtained (an estimate).
    virtual std::size_t availableMemory() const = 0;
    /// True when device buffers are taken from the host's own memory.
    virtual bool deviceMemoryIsHostMemory() const { return false; }

    /// Device memory. Returns false when the buffer cannot be obtained.
    virtual bool malloc(void** ptr, std::size_t bytes) = 0;
    virtual void free(void* ptr) = 0;
    /// Page-locked host memory. Returns false when it cannot be obtained.
    virtual bool mallocHost(void** ptr, std::size_t bytes) = 0;
    virtual void freeHost(void* ptr) = 0;
    /// Copies `rows` rows of `rowBytes` bytes between two host buffers
    /// (ordinary or page-locked memory, never device memory); strides are in
    /// bytes, and the dstStride - rowBytes bytes after each copied row are set
    /// to zero. A backend may spread the rows over its threads; the default
    /// copies them in order on the calling thread.
    virtual void copyHostRows(void* dst, std::size_t dstStride, const void* src,
                              std::size_t srcStride, std::size_t rows, std::size_t rowBytes);
    /// Blocking copy; waits for all work issued before it.
    virtual bool memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) = 0;

    /// Kernel launches on the default stream, in issue order. A refused
    /// launch configuration is not reported.
    virtual void launch(const LaunchShape& shape, const PairKernelArgs& args) = 0;
    virtual void launch(const LaunchShape& shape, const TripletKernelArgs& args) = 0;
    virtual void launch(const LaunchShape& shape, const MaxKernelArgs& args) = 0;
    virtual void launch(const LaunchShape& shape, const ClearKernelArgs& args) = 0;

    /// Returns when all issued work is finished.
    virtual void synchronize() = 0;
};

/// The backend the program uses. Chosen on first use: the CUDA backend when it
/// was built and a GPU is present, otherwise the host backend. The environment
/// variable VELMORA_BACKEND=host|cuda forces one of them.
Runtime& activeRuntime();

/// Builds a fresh runtime by name ("host" or "cuda"); null when the named
/// backend is not available in this build or on this machine.
std::unique_ptr<Runtime> makeRuntime(const std::string& name);

}  // namespace velmora
