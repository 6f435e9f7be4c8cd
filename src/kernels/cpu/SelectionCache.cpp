/*
 * Answers row-maximum launches from stored records and lets each row-and-column clear invalidate
 * as few of them as it can. One matrix is tracked at a time, identified by its pointer and n; a
 * cacheable launch of several rows with another pair starts over. maxLaunch fills the records it
 * finds invalid, clearLaunch invalidates single ones, and written drops them all when a write
 * touches the tracked rows.
 */
#include "kernels/cpu/SelectionCache.h"

#include "kernels/CellMath.h"
#include "kernels/cpu/KernelExec.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velmora {
namespace cpu {

void SelectionCache::reset()
{
    matrix_ = nullptr;
    n_ = 0;
    rows_.clear();
}

// Tests two half-open byte ranges. Only rows that have a record count: with n_ = 100 and 4 records
// the range is 1600 bytes, and a write starting at byte 1600 does not touch it.
bool SelectionCache::overlaps(const void* begin, std::size_t bytes) const
{
    if (matrix_ == nullptr || bytes == 0 || rows_.empty()) return false;
    const auto lo = reinterpret_cast<std::uintptr_t>(matrix_);
    const auto hi = lo + static_cast<std::uintptr_t>(rows_.size()) * n_ * sizeof(float);
    const auto b = reinterpret_cast<std::uintptr_t>(begin);
    return b < hi && b + bytes > lo;
}

void SelectionCache::written(const void* begin, std::size_t bytes)
{
    if (overlaps(begin, bytes)) reset();
}

bool SelectionCache::maxLaunch(const LaunchShape& shape, const MaxKernelArgs& a,
                               const KernelExec& exec, bool cacheable)
{
    const unsigned rows = shape.grid.x;
    if (!isSelectionBlock(shape) || static_cast<std::uint64_t>(rows) * a.n >= (1ull << 32))
        return false;
    // This path neither uses nor replaces the records, so those of another matrix survive it.
    if (!cacheable || rows < 2) {
        maxKernel(shape, a, exec);
    } else {
        if (a.matrix != matrix_ || a.n != n_) {
            reset();
            matrix_ = a.matrix;
            n_ = a.n;
        }
        // Only grows: new records start invalid and are scanned below, while a shorter launch
        // leaves the later ones in place.
        if (rows_.size() < rows) rows_.resize(rows);
        const Isa isa = detail::effectiveIsa(exec);
        constexpr unsigned kRowsPerUnit = 16;
        const std::size_t units = (rows + kRowsPerUnit - 1) / kRowsPerUnit;
        std::atomic<unsigned long long> scanned{0};
        // Mostly remembered rows: only the rescans are real work.
        unsigned stale = 0;
        // The count feeds only the work estimate: with 1000 rows, n = 1000 and 10 stale rows it is
        // 4000 + 2000, not 402000.
        for (unsigned b = 0; b < rows; ++b)
            if (!rows_[b].valid) ++stale;
        detail::forEachUnit(exec, units, 0.4 * stale * a.n + 2.0 * rows,
                            [&](std::size_t u, unsigned) {
            const unsigned b0 = static_cast<unsigned>(u) * kRowsPerUnit;
            const unsigned b1 = std::min(rows, b0 + kRowsPerUnit);
            unsigned long long mine = 0;
            for (unsigned b = b0; b < b1; ++b) {
                if (cell::rowMasked(a.mask[b])) {
                    a.maxima[b] = 0.0f;
                    a.indices[b] = 0u;
                    continue;
                }
                // Units cover disjoint rows, so each record is written by one thread without a
                // lock.
                Row& row = rows_[b];
                if (!row.valid) {
                    const RowMax r = maxRow(a.matrix + static_cast<std::size_t>(b) * a.n, a.n, isa);
                    row.value = r.value;
                    row.column = r.column;
                    row.hasCell = r.hasCell;
                    row.hasNaN = r.hasNaN;
                    row.valid = true;
                    ++mine;
                }
                a.maxima[b] = row.value;
                // The flat index is rebuilt on each launch because m is not part of the cache's
                // identity: row 3, m = 100, column 7 gives 307.
                a.indices[b] = row.hasCell ? b * a.m + row.column : 0u;
            }
            scanned.fetch_add(mine, std::memory_order_relaxed);
        });
        rowsScanned_ += scanned.load();
    }
    // The outputs may overlap the tracked matrix, so they are reported on both paths, after the
    // last row is read.
    written(a.maxima, static_cast<std::size_t>(rows) * sizeof(float));
    written(a.indices, static_cast<std::size_t>(rows) * sizeof(unsigned));
    return true;
}

bool SelectionCache::clearLaunch(const LaunchShape& shape, const ClearKernelArgs& a,
                                 const KernelExec& exec)
{
    if (!isSelectionBlock(shape)) return false;
    const unsigned n = a.n;
    // The null test matters after a reset, when a null matrix with n = 0 would otherwise match.
    // The bound on n * n keeps the kernel's unsigned indices from wrapping, so the addressing
    // below reaches the same cells.
    const bool tracked = a.matrix == matrix_ && n == n_ && matrix_ != nullptr && a.a < n &&
                         a.b < n &&
                         static_cast<std::uint64_t>(n) * n < (1ull << 32);
    if (!tracked) {
        clearKernel(shape, a, exec);
        // Row b and column a as the kernel addresses them (unsigned indices).
        if (n != 0) {
            written(a.matrix + static_cast<std::size_t>(n) * a.b, static_cast<std::size_t>(n) * sizeof(float));
            // The span runs from the column's first cell to its last, counting the cells between
            // as written: n = 4, a = 1 touches cells 1, 5, 9 and 13, a span of 13.
            written(a.matrix + a.a, (static_cast<std::size_t>(n) * (n - 1) + 1) * sizeof(float));
            if (static_cast<std::uint64_t>(n) * n >= (1ull << 32)) reset();
        }
        written(a.mask + a.b, sizeof(float));
        return true;
    }

    // Row b: every cell becomes 0.0, and the row must be scanned again.
    float* m = a.matrix;
    std::fill(m + static_cast<std::size_t>(n) * a.b, m + static_cast<std::size_t>(n) * a.b + n, 0.0f);
    if (a.b < rows_.size()) rows_[a.b].valid = false;

    // Column a: keep a row's result only where the clearing rule allows it.
    constexpr unsigned kColumnChunk = 2048;
    const unsigned chunks = (n + kColumnChunk - 1) / kColumnChunk;
    const unsigned cached = static_cast<unsigned>(std::min<std::size_t>(rows_.size(), n));
    detail::forEachUnit(exec, chunks, 64.0 * n, [&](std::size_t u, unsigned) {
        const unsigned r0 = static_cast<unsigned>(u) * kColumnChunk;
        const unsigned r1 = std::min(n, r0 + kColumnChunk);
        for (unsigned r = r0; r < r1; ++r) {
            float& cellRef = m[static_cast<std::size_t>(n) * r + a.a];
            if (r < cached) {
                Row& row = rows_[r];
                const float v = cellRef;
                // The negated comparison catches NaN and negative values together. Example: if a
                // row's best is -2 and the cleared cell held -3, the new 0 would win, so the
                // record must go.
                if (row.valid && (row.hasNaN || !(v >= 0.0f) || (row.hasCell && row.column == a.a)))
                    row.valid = false;
            }
            cellRef = 0.0f;
        }
    });
    a.mask[a.b] = 1.0f;
    // Only the mask is reported; reporting the matrix writes too would drop the records just kept.
    written(a.mask + a.b, sizeof(float));
    return true;
}

}  // namespace cpu
}  // namespace velmora
