#include "pairs/TSP.h"

#include "error/GeneralException.h"
#include "search/Buffers.h"
#include "search/ClassBlocks.h"
#include "search/SearchSupport.h"

#include <cstdint>
#include <memory>

namespace {

constexpr const char* kOrigin = "TSP";
// Edge of the square thread blocks; the padded gene count is a multiple of it.
constexpr unsigned kEdge = 16;

// Moves the three matrices into the returned list; they belong to the caller
// from here on.
std::vector<float*> handOver(std::unique_ptr<float[]>& primary,
                             std::unique_ptr<float[]>& secondary, std::unique_ptr<int[]>& direction)
{
    std::vector<float*> result;
    result.reserve(3);
    result.push_back(primary.release());
    result.push_back(secondary.release());
    result.push_back(reinterpret_cast<float*>(direction.release()));
    return result;
}

}  // namespace

std::vector<float*> TSP(const float* class1, const float* class2, unsigned genes1,
                        unsigned samples1, unsigned genes2, unsigned samples2,
                        velmora::Runtime& runtime)
{
    using namespace velmora;
    using namespace velmora::search;

    checkClassBlocks(kOrigin, genes1, samples1, genes2, samples2);

    const unsigned G = genes1;
    const std::size_t cellsOut = std::size_t(G) * G;

    // No genes: three empty matrices, and nothing for the device to do.
    if (G == 0) {
        std::unique_ptr<float[]> primary(new float[0]);
        std::unique_ptr<float[]> secondary(new float[0]);
        std::unique_ptr<int[]> direction(new int[0]);
        return handOver(primary, secondary, direction);
    }

    const unsigned P = checkedPaddedSide(kOrigin, G, kEdge, samples1, samples2);

    const std::size_t cells = std::size_t(P) * P;
    // Device: both blocks and three matrices; host: the blocks' staging, the
    // matrices' page-locked twins and the three compacted matrices handed back.
    const std::uint64_t blocks = DeviceClassBlocks::deviceBytes(samples1, samples2, P);
    const std::uint64_t deviceBytes = blocks + 3 * std::uint64_t(cells) * 4;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    checkHostMemory(runtime, kOrigin, G, deviceBytes,
                    DeviceClassBlocks::stagingBytes(runtime, samples1, samples2, P) +
                        3 * std::uint64_t(cells) * 4 + 3 * std::uint64_t(cellsOut) * 4);

    DeviceClassBlocks classes(runtime);
    DeviceBuffer<float> dPrimary(runtime), dSecondary(runtime);
    DeviceBuffer<int> dDirection(runtime);
    PageLockedBuffer<float> hPrimary(runtime), hSecondary(runtime);
    PageLockedBuffer<int> hDirection(runtime);

    classes.upload(class1, samples1, class2, samples2, G, P, kOrigin);
    obtainOrThrow(dPrimary, cells, kOrigin);
    obtainOrThrow(dSecondary, cells, kOrigin);
    obtainOrThrow(dDirection, cells, kOrigin);
    obtainOrThrow(hPrimary, cells, kOrigin);
    obtainOrThrow(hSecondary, cells, kOrigin);
    obtainOrThrow(hDirection, cells, kOrigin);

    std::unique_ptr<float[]> primary(new float[cellsOut]);
    std::unique_ptr<float[]> secondary(new float[cellsOut]);
    std::unique_ptr<int[]> direction(new int[cellsOut]);

    // One thread per cell of the padded matrix.
    LaunchShape shape;
    shape.grid = {P / kEdge, P / kEdge, 1};
    shape.block = {kEdge, kEdge, 1};
    PairKernelArgs args{classes.first(), classes.second(), samples1,        samples2, P,
                        dPrimary.get(),  dSecondary.get(), dDirection.get()};
    launchOrThrow(runtime, shape, args, kOrigin);
    synchronizeOrThrow(runtime, kOrigin);

    // Each device matrix is given back as soon as it has been collected, and
    // each collected matrix as soon as it has been compacted, so no more than
    // the matrices still needed are held at any time.
    downloadOrThrow(runtime, hPrimary, dPrimary, kOrigin);
    dPrimary.release();
    downloadOrThrow(runtime, hSecondary, dSecondary, kOrigin);
    dSecondary.release();
    downloadOrThrow(runtime, hDirection, dDirection, kOrigin);
    dDirection.release();
    classes.release();

    // Keep the upper-left G x G corner, row stride G.
    const std::size_t rowOut = std::size_t(G) * sizeof(float);
    const std::size_t rowIn = std::size_t(P) * sizeof(float);
    runtime.copyHostRows(primary.get(), rowOut, hPrimary.get(), rowIn, G, rowOut);
    hPrimary.release();
    runtime.copyHostRows(secondary.get(), rowOut, hSecondary.get(), rowIn, G, rowOut);
    hSecondary.release();
    runtime.copyHostRows(direction.get(), rowOut, hDirection.get(), rowIn, G, rowOut);
    hDirection.release();

    return handOver(primary, secondary, direction);
}
