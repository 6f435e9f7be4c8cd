/*
 * Refuses a search that is too large or malformed before it starts, and turns a failed launch or
 * wait into a GeneralException carrying the caller's origin. The checks return silently when they
 * pass and keep no state between calls. checkedPaddedSide rounds the gene count up to whole edges,
 * then bounds the square matrix and both class blocks. The memory checks compare byte totals added
 * up by the caller with what is free at that moment; they reserve nothing.
 */
#include "search/SearchSupport.h"

#include "common/HostMemory.h"
#include "kernels/LaunchLimits.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace velmora {
namespace search {

namespace {

constexpr std::uint64_t kIndexLimit = std::uint64_t(1) << 32;
constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

}  // namespace

void checkMatrixSide(const char* origin, std::uint64_t genes, unsigned edge)
{
    const std::uint64_t padded = paddedCount(genes, edge);
    // The bound is strict: with an edge of 128, 65409 genes pad to 65536, whose square is exactly
    // 2^32, and are refused, while 65408 genes pass.
    if (padded * padded < kIndexLimit) return;
    // 65535 is the largest side whose square stays below 2^32; the largest
    // supported gene count is the largest multiple of edge up to it.
    const std::uint64_t largest = 65535 / edge * edge;
    throw GeneralException("Too many genes: " + std::to_string(genes) +
                               " genes exceed the supported maximum of " +
                               std::to_string(largest),
                           origin);
}

void checkClassBlock(const char* origin, int classNumber, std::uint64_t samples,
                     std::uint64_t padded)
{
    // The product is taken in 64 bits. With 1024 padded genes, 4194303 samples pass and 4194304
    // reach 2^32 and are refused.
    if (samples * padded < kIndexLimit) return;
    throw GeneralException("Class " + std::to_string(classNumber) + " too large: " +
                               std::to_string(samples) + " samples of " + std::to_string(padded) +
                               " padded genes exceed 2^32 values",
                           origin);
}

void checkDeviceMemory(Runtime& runtime, const char* origin, std::uint64_t genes,
                       std::uint64_t deviceBytes)
{
    const std::uint64_t available = runtime.availableMemory();
    if (deviceBytes <= available) return;
    // The need is rounded up and the available amount down, so the message cannot show two equal
    // figures: 10.2 needed against 10.1 available reads as 11 and 10.
    const std::uint64_t needMiB = (deviceBytes + kMiB - 1) / kMiB;
    throw GeneralException("Too many genes for the device memory: " + std::to_string(genes) +
                               " genes need " + std::to_string(needMiB) + " MB, " +
                               std::to_string(available / kMiB) + " MB available",
                           origin);
}

void checkHostMemory(Runtime& runtime, const char* origin, std::uint64_t genes,
                     std::uint64_t deviceBytes, std::uint64_t hostBytes)
{
    // With shared memory both totals draw on one pool: 300 MiB of host buffers and 500 MiB of
    // device buffers need 800 MiB here, otherwise 300.
    const std::uint64_t need = hostBytes + (runtime.deviceMemoryIsHostMemory() ? deviceBytes : 0);
    const std::uint64_t available = hostAvailableMemory();
    if (need <= available) return;
    const std::uint64_t needMiB = (need + kMiB - 1) / kMiB;
    throw GeneralException("Too many genes for the host memory: " + std::to_string(genes) +
                               " genes need " + std::to_string(needMiB) + " MB, " +
                               std::to_string(available / kMiB) + " MB available",
                           origin);
}

void checkClassNotEmpty(const char* origin, int classNumber, std::uint64_t samples)
{
    if (samples != 0) return;
    throw GeneralException("Class " + std::to_string(classNumber) + " has no samples", origin);
}

void checkClassBlocks(const char* origin, unsigned genes1, unsigned samples1, unsigned genes2,
                      unsigned samples2)
{
    // Tested first, so a mismatch is what gets reported even when a class is empty too.
    if (genes1 != genes2) throw GeneralException(kGeneCountMismatch, origin);
    checkClassNotEmpty(origin, 1, samples1);
    checkClassNotEmpty(origin, 2, samples2);
}

unsigned checkedPaddedSide(const char* origin, unsigned genes, unsigned edge, unsigned samples1,
                           unsigned samples2)
{
    checkMatrixSide(origin, genes, edge);
    // The narrowing relies on checkMatrixSide having refused large sides, so it must stay after
    // that call.
    const unsigned padded = static_cast<unsigned>(paddedCount(genes, edge));
    checkClassBlock(origin, 1, samples1, padded);
    checkClassBlock(origin, 2, samples2, padded);
    return padded;
}

std::string withReason(const char* message, const Runtime& runtime)
{
    // Callers build this text directly after the failed call, before another runtime call could
    // change the reason.
    const std::string reason = runtime.lastError();
    return reason.empty() ? std::string(message) : std::string(message) + " (" + reason + ")";
}

void checkLaunchShape(const char* kernel, const LaunchShape& shape, const char* origin)
{
    const std::string problem = launchShapeProblem(shape);
    if (problem.empty()) return;
    // Nothing has been launched yet, so the reason comes from the shape test and not from the
    // runtime's last error.
    throw GeneralException(std::string(kLaunchFailure) + " (" + kernel + " " +
                               launchShapeText(shape) + ": " + problem + ")",
                           origin);
}

void synchronizeOrThrow(Runtime& runtime, const char* origin)
{
    if (!runtime.synchronize())
        throw GeneralException(withReason(kSynchronizeFailure, runtime), origin);
}

}  // namespace search
}  // namespace velmora
