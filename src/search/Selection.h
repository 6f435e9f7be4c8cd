// The greedy selection step shared by the disjoint pair selection and the
// triplet search: the largest remaining cell of a square score matrix on the
// device, found with two maxKernel launches, and the removal of its two genes
// with two clearKernel launches.
#pragma once

#include "kernels/Runtime.h"
#include "search/Buffers.h"

namespace velmora {
namespace search {

/// The small buffers of a selection. Each routine obtains them in its own
/// order (the order decides which failure a test sees first).
struct SelectionBuffers {
    explicit SelectionBuffers(Runtime& runtime)
        : dRowMax(runtime), dBest(runtime), dRowArg(runtime), dWinner(runtime), hRowMax(runtime),
          hRowArg(runtime), hWinner(runtime), dMask(runtime), dZero(runtime), hMask(runtime),
          hZero(runtime)
    {
    }

    /// Device buffers first, then the page-locked ones.
    void release() noexcept;

    DeviceBuffer<float> dRowMax, dBest;      // row maxima; overall maximum (never read)
    DeviceBuffer<unsigned> dRowArg, dWinner; // row arg-max flat indices; winning row
    PageLockedBuffer<float> hRowMax;
    PageLockedBuffer<unsigned> hRowArg, hWinner;
    DeviceBuffer<float> dMask, dZero;        // row mask; the zero scalar of the second search
    PageLockedBuffer<float> hMask, hZero;
};

/// Obtains the row maxima, overall maximum, row arg-max and winning-row
/// buffers on the device and then their page-locked copies, for a P-row
/// matrix (the mask buffers are left to the caller).
void obtainSearchBuffers(SelectionBuffers& buffers, unsigned P, const char* origin);

/// A selected cell: row r, column c, its flat index r*G + c and its score.
struct Pick {
    unsigned row;
    unsigned column;
    unsigned flat;
    float score;
};

/// Finds the largest remaining cell of the P x P device matrix: row maxima
/// (one 128-thread block per row, honouring the row mask), then the maximum of
/// the row maxima (one block, the zero scalar as mask), flat index decoded
/// with the unpadded G. Returns false when the best score is 0 or less.
/// Failed launches and copies, and a winner outside the matrix, throw with the
/// given origin.
bool selectBest(Runtime& runtime, SelectionBuffers& buffers, float* matrix, unsigned P,
                unsigned G, const char* origin, Pick& pick);

/// Takes both genes of a picked cell out of the matrix: zeroes rows and
/// columns r and c and masks rows r and c (the host does not wait for it).
void clearPick(Runtime& runtime, SelectionBuffers& buffers, float* matrix, unsigned P,
               const Pick& pick, const char* origin);

}  // namespace search
}  // namespace velmora
