// Pieces shared by the three routines that drive the device searches (TSP,
// DisjointPairKernel, TST): the padded gene count, the supported-size checks,
// the staging of a class block, and the calls that obtain buffers and copy
// between host and device, each turned into the routine's fixed failure text.
#pragma once

#include "error/GeneralException.h"
#include "kernels/Runtime.h"
#include "search/Buffers.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {
namespace search {

// The four fixed failure texts of the device routines.
inline constexpr const char* kDeviceAllocFailure = "Memory allocating failure on the GPU.";
inline constexpr const char* kHostAllocFailure = "Memory allocating failure on the host.";
inline constexpr const char* kToDeviceFailure = "Error copying memory to the GPU.";
inline constexpr const char* kFromDeviceFailure = "Error copying memory from the GPU.";
inline constexpr const char* kGeneCountMismatch = "Number of genes for class 1 != class 2\n";
// A refused or failed launch, and a failure met while waiting for the device.
inline constexpr const char* kLaunchFailure = "Kernel launch failure on the GPU.";
inline constexpr const char* kSynchronizeFailure = "Error running a kernel on the GPU.";

/// genes rounded up to the next multiple of edge (genes itself when it already is one).
inline std::uint64_t paddedCount(std::uint64_t genes, unsigned edge)
{
    return (genes + edge - 1) / edge * edge;
}

/// Rejects a gene count whose padded square matrix has 2^32 cells or more:
/// the kernels address cells and report flat indices in 32-bit unsigned
/// arithmetic.
void checkMatrixSide(const char* origin, std::uint64_t genes, unsigned edge);

/// Rejects a class block of samples x padded values that 32-bit element
/// indices cannot address. classNumber is 1 or 2, as the user sees them.
void checkClassBlock(const char* origin, int classNumber, std::uint64_t samples,
                     std::uint64_t padded);

/// Rejects a search whose device buffers (deviceBytes in all) do not fit in
/// what the runtime says is still free.
void checkDeviceMemory(Runtime& runtime, const char* origin, std::uint64_t genes,
                       std::uint64_t deviceBytes);

/// Rejects a search whose host buffers (page-locked staging and the arrays
/// handed back, hostBytes in all) do not fit in the host memory still free.
/// When the device memory is host memory, the device buffers (deviceBytes)
/// must fit there as well.
void checkHostMemory(Runtime& runtime, const char* origin, std::uint64_t genes,
                     std::uint64_t deviceBytes, std::uint64_t hostBytes);

/// Rejects an empty class before anything is obtained; its scores would be
/// 0/0 in every cell.
void checkClassNotEmpty(const char* origin, int classNumber, std::uint64_t samples);

/// The checks every score search makes before it obtains anything: equal gene
/// counts in both class blocks, and no empty class.
void checkClassBlocks(const char* origin, unsigned genes1, unsigned samples1, unsigned genes2,
                      unsigned samples2);

/// The padded side of a score search over genes > 0 genes, after checking
/// that its matrix and both staged class blocks stay within 32-bit indexing.
unsigned checkedPaddedSide(const char* origin, unsigned genes, unsigned edge, unsigned samples1,
                           unsigned samples2);

template <class T>
void obtainOrThrow(DeviceBuffer<T>& buffer, std::size_t count, const char* origin)
{
    if (!buffer.obtain(count)) throw GeneralException(kDeviceAllocFailure, origin);
}

template <class T>
void obtainOrThrow(PageLockedBuffer<T>& buffer, std::size_t count, const char* origin)
{
    if (!buffer.obtain(count)) throw GeneralException(kHostAllocFailure, origin);
}

/// Copies the whole of src (a page-locked buffer) into dst (a device buffer of
/// at least the same size).
template <class T>
void uploadOrThrow(Runtime& runtime, DeviceBuffer<T>& dst, const PageLockedBuffer<T>& src,
                   const char* origin)
{
    if (!runtime.memcpy(dst.get(), src.get(), src.bytes(), CopyKind::HostToDevice))
        throw GeneralException(kToDeviceFailure, origin);
}

/// Copies the whole of src (a device buffer) into dst (a page-locked buffer of
/// at least the same size).
template <class T>
void downloadOrThrow(Runtime& runtime, PageLockedBuffer<T>& dst, const DeviceBuffer<T>& src,
                     const char* origin)
{
    if (!runtime.memcpy(dst.get(), src.get(), src.bytes(), CopyKind::DeviceToHost))
        throw GeneralException(kFromDeviceFailure, origin);
}

/// Copies the first count elements of src (a device buffer) into dst (a
/// page-locked buffer).
template <class T>
void downloadOrThrow(Runtime& runtime, PageLockedBuffer<T>& dst, const DeviceBuffer<T>& src,
                     std::size_t count, const char* origin)
{
    if (!runtime.memcpy(dst.get(), src.get(), count * sizeof(T), CopyKind::DeviceToHost))
        throw GeneralException(kFromDeviceFailure, origin);
}

/// message, followed by the runtime's reason in brackets when it gives one.
std::string withReason(const char* message, const Runtime& runtime);

/// Throws the launch failure, with the kernel, the shape and why no device
/// takes it, when a GPU would refuse the shape; the launch is not issued.
/// Every launch below passes this check, on every backend.
void checkLaunchShape(const char* kernel, const LaunchShape& shape, const char* origin);

/// Launches a kernel (named by Args::kKernel) after checking its shape; a
/// refused or failed launch throws.
template <class Args>
void launchOrThrow(Runtime& runtime, const LaunchShape& shape, const Args& args,
                   const char* origin)
{
    checkLaunchShape(Args::kKernel, shape, origin);
    if (!runtime.launch(shape, args))
        throw GeneralException(withReason(kLaunchFailure, runtime), origin);
}

/// Waits for the device; a failure of the work it ran throws.
void synchronizeOrThrow(Runtime& runtime, const char* origin);

}  // namespace search
}  // namespace velmora
