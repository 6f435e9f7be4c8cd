#include "kernels/Selection.h"

#include "kernels/CellMath.h"
#include "kernels/SearchSupport.h"

namespace velmora {
namespace search {

namespace {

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
    runtime.launch(blocksOf128(P),
                   MaxKernelArgs{matrix, P, G, b.dRowMax.get(), b.dRowArg.get(), b.dMask.get()});
    runtime.synchronize();
    downloadOrThrow(runtime, b.hRowMax, b.dRowMax, origin);
    downloadOrThrow(runtime, b.hRowArg, b.dRowArg, origin);

    // The P row maxima searched as one row: the index reported is the row.
    runtime.launch(blocksOf128(1), MaxKernelArgs{b.dRowMax.get(), P, G, b.dBest.get(),
                                                 b.dWinner.get(), b.dZero.get()});
    downloadOrThrow(runtime, b.hWinner, b.dWinner, origin);

    // A winner or a flat index outside the matrix can only come from a search
    // that did not run; it never stands for a cell.
    const unsigned w = b.hWinner.get()[0];
    if (w >= P) return false;
    const float best = b.hRowMax.get()[w];
    if (best <= 0.0f) return false;  // a NaN does not stop the selection

    const unsigned X = b.hRowArg.get()[w];
    pick.row = X / G;
    pick.column = X % G;
    pick.flat = X;
    pick.score = best;
    return pick.row < G;
}

void clearPick(Runtime& runtime, SelectionBuffers& b, float* matrix, unsigned P, const Pick& pick)
{
    runtime.launch(blocksOf128(1), ClearKernelArgs{matrix, P, pick.column, pick.row, b.dMask.get()});
    runtime.launch(blocksOf128(1), ClearKernelArgs{matrix, P, pick.row, pick.column, b.dMask.get()});
}

}  // namespace search
}  // namespace velmora
