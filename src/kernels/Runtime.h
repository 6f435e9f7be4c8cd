// The calls through which the search routines reach a compute device.
//
// Two backends implement this interface: the CUDA backend (real kernels on an
// NVIDIA GPU) and the host backend (the same kernels on CPU threads). The
// search routines (TSP, DisjointPairKernel, TST) are written once against it
// and do not know which backend runs. Every call reports a status instead of
// throwing, so the callers map failures to their own fixed messages.
#pragma once

#include "kernels/KernelArgs.h"

#include <cstddef>
#include <string>

namespace velmora {

enum class CopyKind { HostToDevice = 1, DeviceToHost = 2 };

class Runtime {
public:
    virtual ~Runtime() = default;

    /// One line that tells the user which backend runs and on what.
    virtual std::string describe() const = 0;
    /// Selects the device; false when it does not exist or cannot be used.
    virtual bool setDevice(int device) = 0;
    /// Devices there are to select from (1 for the host).
    virtual int deviceCount() const { return 1; }
    /// Why the last call that returned false failed, when the backend can
    /// say (empty otherwise).
    virtual std::string lastError() const { return {}; }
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
    /// (ordinary or page-locked memory, and device memory only where
    /// deviceMemoryIsHostMemory() says it is host memory); strides are in
    /// bytes, and the dstStride - rowBytes bytes after each copied row are set
    /// to zero. A backend may spread the rows over its threads; the default
    /// copies them in order on the calling thread.
    virtual void copyHostRows(void* dst, std::size_t dstStride, const void* src,
                              std::size_t srcStride, std::size_t rows, std::size_t rowBytes);
    /// Blocking copy; waits for all work issued before it.
    virtual bool memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) = 0;

    /// Kernel launches on the default stream, in issue order. False when the
    /// launch configuration is refused or the kernel could not be started.
    virtual bool launch(const LaunchShape& shape, const PairKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const TripletKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const MaxKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const ClearKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const PairBandKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const PairCandidatesKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const PairTieBandKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const PairTieCandidatesKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const TripletMaskKernelArgs& args) = 0;
    virtual bool launch(const LaunchShape& shape, const TripletCandidatesKernelArgs& args) = 0;

    /// True when the backend can keep a band's pair candidates while it
    /// scores the band (pairCandidates below), without a band of scores.
    virtual bool fusesPairCandidates() const { return false; }
    /// The candidates of PairCandidatesKernelArgs from the class blocks
    /// directly, with the same results as a band launch followed by a
    /// candidates launch. False when the backend cannot (see above).
    virtual bool pairCandidates(const PairBandCandidatesArgs& args)
    {
        (void)args;
        return false;
    }

    /// Returns when all issued work is finished; false when any of it failed.
    virtual bool synchronize() = 0;
};

}  // namespace velmora
