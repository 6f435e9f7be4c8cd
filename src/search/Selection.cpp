/*
 * Runs one round of a greedy selection on a device score matrix: selectBest finds the largest
 * remaining cell and fills a Pick, and clearPick takes that pick's genes out before the next
 * round. The row mask in SelectionBuffers links the rounds, as both functions hand it to their
 * kernels. The caller must obtain and fill the mask and zero buffers itself before the first
 * selectBest.
 */
#include "search/Selection.h"

#include "kernels/CellMath.h"
#include "search/SearchSupport.h"

namespace velmora {
namespace search {

namespace {

// A winner the maximum search cannot have reported for this matrix: the
// device did not run the search as it was issued.
constexpr const char* kSearchOutsideMatrix =
    "The maximum search on the GPU reported a cell outside the score matrix.";

LaunchShape blocksOf128(unsigned blocks)
{
    LaunchShape shape;
    shape.grid = {blocks, 1, 1};
    shape.block = {cell::kMaxBlock, 1, 1};
    return shape;
}

}  // namespace

void SelectionBuffers::release() noexcept
{
    dRowMax.release();
    dBest.release();
    dRowArg.release();
    dWinner.release();
    dMask.release();
    dZero.release();
    hRowMax.release();
    hRowArg.release();
    hWinner.release();
    hMask.release();
    hZero.release();
}

void obtainSearchBuffers(SelectionBuffers& b, unsigned P, const char* origin)
{
    // The first failure throws and leaves the buffers obtained so far in b.
    obtainOrThrow(b.dRowMax, P, origin);
    obtainOrThrow(b.dBest, 1, origin);
    obtainOrThrow(b.dRowArg, P, origin);
    obtainOrThrow(b.dWinner, 1, origin);
    obtainOrThrow(b.hRowMax, P, origin);
    obtainOrThrow(b.hRowArg, P, origin);
    obtainOrThrow(b.hWinner, 1, origin);
}

bool selectBest(Runtime& runtime, SelectionBuffers& b, float* matrix, unsigned P, unsigned G,
                const char* origin, Pick& pick)
{
    launchOrThrow(runtime, blocksOf128(P),
                  MaxKernelArgs{matrix, P, G, b.dRowMax.get(), b.dRowArg.get(), b.dMask.get()},
                  origin);
    // Waiting here reports a failed search as a kernel error before its results are copied.
    synchronizeOrThrow(runtime, origin);
    downloadOrThrow(runtime, b.hRowMax, b.dRowMax, origin);
    downloadOrThrow(runtime, b.hRowArg, b.dRowArg, origin);

    // The P row maxima searched as one row: the index reported is the row.
    launchOrThrow(runtime, blocksOf128(1),
                  MaxKernelArgs{b.dRowMax.get(), P, G, b.dBest.get(), b.dWinner.get(),
                                b.dZero.get()},
                  origin);
    downloadOrThrow(runtime, b.hWinner, b.dWinner, origin);

    const unsigned w = b.hWinner.get()[0];
    // Must precede the reads below, since hRowMax and hRowArg hold only P entries.
    if (w >= P) throw GeneralException(kSearchOutsideMatrix, origin);
    const float best = b.hRowMax.get()[w];
    // On this return pick is left untouched, so the caller must not use it.
    if (best <= 0.0f) return false;  // a NaN does not stop the selection

    const unsigned X = b.hRowArg.get()[w];
    // With G = 1000, X = 5003 gives row 5 and column 3. The remainder is below G by itself, so
    // only the row needs the range check below.
    pick.row = X / G;
    pick.column = X % G;
    pick.flat = X;
    pick.score = best;
    if (pick.row >= G) throw GeneralException(kSearchOutsideMatrix, origin);
    return true;
}

void clearPick(Runtime& runtime, SelectionBuffers& b, float* matrix, unsigned P, const Pick& pick,
               const char* origin)
{
    // The two launches differ only in the order of the two genes. A failure while they run can
    // surface at a later wait, such as the one in the next selectBest.
    launchOrThrow(runtime, blocksOf128(1),
                  ClearKernelArgs{matrix, P, pick.column, pick.row, b.dMask.get()}, origin);
    launchOrThrow(runtime, blocksOf128(1),
                  ClearKernelArgs{matrix, P, pick.row, pick.column, b.dMask.get()}, origin);
}

}  // namespace search
}  // namespace velmora
