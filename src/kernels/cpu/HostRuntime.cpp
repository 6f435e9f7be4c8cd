/*
 * Hands out buffers, copies between them and runs kernel launches on the CPU, while keeping the
 * selection cache informed of what changed. obtain records each buffer in allocations_ under its
 * start address, and release, inDeviceMemory and the destructor work from that map. A scoring or
 * candidate launch first passes the failure count, then runs its twin on the shared pool, and only
 * on success reports the output ranges through cache_->written. Max and clear launches go to the
 * cache object itself instead. counters_ and allocations_ change without a lock, so calls on one
 * runtime must not overlap.
 */
#include "kernels/cpu/HostRuntime.h"

#include "common/HostMemory.h"
#include "common/ThreadPool.h"
#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"
#include "kernels/cpu/SelectionCache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cstring>
#include <new>

namespace velmora {

namespace {

// Heap buffers are aligned for wide vector loads.
constexpr std::size_t kAlignment = 64;
// Buffers from this size on are mapped from the system on 2 MB boundaries,
// asked to use huge pages, and faulted in by all threads at once, so a
// 640 MB score matrix does not cost a single thread 160,000 page faults.
constexpr std::size_t kMapThreshold = std::size_t(4) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;

// True when this is the planned failing call of its kind.
bool failsNow(long& counter, long planned)
{
    // Counting comes before the test, so a failing call counts too. With planned = 3, calls 1 and
    // 2 pass, 3 fails and 4 passes again. Setting a new plan does not reset the counters: after
    // five calls, only planned = 6 hits the next one.
    ++counter;
    return planned > 0 && counter == planned;
}

// Copies bytes with the pool's threads when the copy is large.
void parallelCopy(void* dst, const void* src, std::size_t bytes, ThreadPool* pool)
{
    constexpr std::size_t kChunk = std::size_t(1) << 21;  // 2 MB per unit
    if (bytes == 0) return;
    // Below 8 MB, or without a second thread, one plain memcpy does the whole job.
    if (pool == nullptr || pool->size() < 2 || bytes < 4 * kChunk) {
        std::memcpy(dst, src, bytes);
        return;
    }
    // Rounded up so that a remainder gets its own unit: 9 MB makes 5 units, the last of which
    // copies 1 MB.
    const std::size_t units = (bytes + kChunk - 1) / kChunk;
    pool->parallelFor(units, [&](std::size_t u, unsigned) {
        const std::size_t at = u * kChunk;
        const std::size_t len = std::min(kChunk, bytes - at);
        std::memcpy(static_cast<char*>(dst) + at, static_cast<const char*>(src) + at, len);
    });
}

// Extent in bytes of the cells (i, j), i < rows, j < cols, of a matrix with
// row stride m, as the score kernels write them.
std::size_t matrixExtent(unsigned rows, unsigned cols, unsigned m, std::size_t element)
{
    // Also keeps rows - 1 from wrapping around when there are no rows.
    if (rows == 0 || cols == 0) return 0;
    // The last row ends at cols, not at the stride: 3 rows of 4 floats with m = 10 span (2 * 10 +
    // 4) * 4 = 96 bytes. The gaps between rows are included, so the range may cover more than was
    // written, never less.
    return (static_cast<std::size_t>(rows - 1) * m + cols) * element;
}

}  // namespace

HostRuntime::HostRuntime(unsigned threads)
    : isa_(cpu::bestIsa()),
      pool_(std::make_unique<ThreadPool>(threads == 0 ? ThreadPool::defaultThreads()
                                                           : threads)),
      cache_(std::make_unique<cpu::SelectionCache>())
{
}

HostRuntime::~HostRuntime()
{
    // Buffers a caller failed to release go back to the system with us.
    for (auto& entry : allocations_) {
        void* ptr = reinterpret_cast<void*>(entry.first);
        // mapped tells how obtain got the buffer. Each kind must go back the same way, and the
        // aligned new needs the delete with the same alignment.
        if (entry.second.mapped != 0)
            ::munmap(ptr, entry.second.mapped);
        else
            ::operator delete(ptr, std::align_val_t(kAlignment));
    }
}

unsigned HostRuntime::threads() const { return pool_->size(); }

void HostRuntime::setSelectionCache(bool enabled)
{
    // Remembered rows are dropped on every call, whether switching on or off, so results from
    // before the switch cannot be reused after it.
    cacheEnabled_ = enabled;
    cache_->reset();
}

unsigned long long HostRuntime::selectionRowsScanned() const { return cache_->rowsScanned(); }

cpu::KernelExec HostRuntime::exec() const
{
    cpu::KernelExec e;
    // The pool is only lent: the KernelExec must not outlive this runtime.
    e.pool = pool_.get();
    e.isa = isa_;
    return e;
}

std::string HostRuntime::describe() const
{
    return "host backend, " + std::to_string(threads()) + " CPU threads";
}

bool HostRuntime::setDevice(int) { return true; }

std::size_t HostRuntime::availableMemory() const
{
    // Device memory is the host's own memory here.
    const std::uint64_t available = hostAvailableMemory();
    // The clamp matters only where size_t is narrower than 64 bits; there a plain cast would drop
    // the high bits and report too little.
    return available > std::numeric_limits<std::size_t>::max()
               ? std::numeric_limits<std::size_t>::max()
               : static_cast<std::size_t>(available);
}

// Returns null when memory runs out, and records only buffers it really got. Sizes are stored as
// requested, since bounds checks use them; mapped stays 0 for heap buffers and holds the trimmed
// length for mapped ones.
void* HostRuntime::obtain(std::size_t bytes, bool device)
{
    if (bytes < kMapThreshold) {
        // nothrow turns a failed allocation into null, matching the mmap branch, so malloc and
        // mallocHost can return false instead of throwing.
        void* p = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(kAlignment), std::nothrow);
        if (p != nullptr) allocations_[reinterpret_cast<std::uintptr_t>(p)] = {bytes, 0, device};
        return p;
    }
    // The limit also keeps the rounding and the extra huge page below from overflowing.
    if (bytes > (std::size_t(1) << 48)) return nullptr;  // more than any machine maps
    // Map one huge page more than needed, then trim to a 2 MB-aligned range.
    const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t span = length + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    // A 5 MB request gives length 6 MB and span 8 MB. If the system maps it at 3 MB, aligned is 4
    // MB: 1 MB is cut off in front and, as the span ends at 11 MB, another 1 MB behind 10 MB. What
    // stays is exactly length bytes, which one munmap can return later.
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    char* p = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(p, length, MADV_HUGEPAGE);
#endif
    // Fault the pages in on every thread (a touch per 4 KB page covers both
    // huge and small pages).
    const std::size_t chunks = length / kHugePage;
    // Each unit is one aligned 2 MB range, so no two threads touch the same huge page. The writes
    // go through a volatile pointer so they are not optimised away, and storing 0 changes nothing
    // because fresh anonymous pages already read as zero.
    pool_->parallelFor(chunks, [&](std::size_t c, unsigned) {
        volatile char* q = p + c * kHugePage;
        for (std::size_t off = 0; off < kHugePage; off += 4096) q[off] = 0;
    });
    allocations_[aligned] = {bytes, length, device};
    return p;
}

bool HostRuntime::release(void* ptr, bool device)
{
    // Only the exact start address of a buffer of the same kind matches. A pointer into its
    // middle, or a host buffer passed to free, yields false and releases nothing.
    auto it = allocations_.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == allocations_.end() || it->second.device != device) return false;
    // Reported while the entry still exists, because a later allocation may get the same address
    // and must not meet results remembered for the old contents.
    cache_->written(ptr, std::max<std::size_t>(it->second.bytes, 1));
    if (it->second.mapped != 0)
        ::munmap(ptr, it->second.mapped);
    else
        ::operator delete(ptr, std::align_val_t(kAlignment));
    allocations_.erase(it);
    return true;
}

bool HostRuntime::inDeviceMemory(const void* begin, std::size_t bytes) const
{
    const auto b = reinterpret_cast<std::uintptr_t>(begin);
    // upper_bound finds the first buffer starting after b, so the one before it is the only
    // candidate to contain b. For a 400-byte buffer at 1000, 200 bytes from 1200 fit and 201 do
    // not.
    auto it = allocations_.upper_bound(b);
    if (it == allocations_.begin()) return false;
    --it;
    return it->second.device && b >= it->first && b + bytes <= it->first + it->second.bytes;
}

bool HostRuntime::malloc(void** ptr, std::size_t bytes)
{
    *ptr = nullptr;
    // deviceAllocs counts attempts, including planned failures, while liveDevice below counts only
    // buffers handed out. On either failure *ptr stays null.
    if (failsNow(counters_.deviceAllocs, plan_.deviceAlloc)) return false;
    *ptr = obtain(bytes, true);
    if (*ptr == nullptr) return false;
    ++counters_.liveDevice;
    return true;
}

void HostRuntime::free(void* ptr)
{
    if (ptr == nullptr) return;
    // The live count drops only when release found a device buffer, so an unknown pointer cannot
    // skew it.
    if (release(ptr, true)) --counters_.liveDevice;
}

bool HostRuntime::mallocHost(void** ptr, std::size_t bytes)
{
    *ptr = nullptr;
    if (failsNow(counters_.hostAllocs, plan_.hostAlloc)) return false;
    *ptr = obtain(bytes, false);
    if (*ptr == nullptr) return false;
    ++counters_.liveHost;
    return true;
}

void HostRuntime::freeHost(void* ptr)
{
    if (ptr == nullptr) return;
    if (release(ptr, false)) --counters_.liveHost;
}

void HostRuntime::copyHostRows(void* dst, std::size_t dstStride, const void* src,
                               std::size_t srcStride, std::size_t rows, std::size_t rowBytes)
{
    // Small copies are not worth waking the pool for.
    constexpr std::size_t kParallelBytes = std::size_t(4) << 20;
    constexpr std::size_t kUnitBytes = std::size_t(1) << 20;
    // Sized by the larger of stride and row length, so the padding between destination rows counts
    // towards the threshold as well.
    const std::size_t total = rows * (dstStride > rowBytes ? dstStride : rowBytes);
    if (total < kParallelBytes || rows < 2) {
        Runtime::copyHostRows(dst, dstStride, src, srcStride, rows, rowBytes);
        return;
    }
    // A unit holds about 1 MB of destination, in whole rows: a 4096-byte stride gives 256 rows, a
    // 3 MB stride gives 1. The inner max avoids dividing by a zero stride.
    const std::size_t rowsPerUnit = std::max<std::size_t>(1, kUnitBytes / std::max<std::size_t>(1, dstStride));
    const std::size_t units = (rows + rowsPerUnit - 1) / rowsPerUnit;
    auto* out = static_cast<unsigned char*>(dst);
    const auto* in = static_cast<const unsigned char*>(src);
    pool_->parallelFor(units, [&](std::size_t u, unsigned) {
        const std::size_t first = u * rowsPerUnit;
        const std::size_t count = std::min(rowsPerUnit, rows - first);
        Runtime::copyHostRows(out + first * dstStride, dstStride, in + first * srcStride, srcStride,
                              count, rowBytes);
    });
}

bool HostRuntime::memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind)
{
    // Taken by reference so that failsNow advances the right counter. Every kind other than
    // HostToDevice counts as a copy from the device.
    long& counter = kind == CopyKind::HostToDevice ? counters_.toDevice : counters_.fromDevice;
    const long planned = kind == CopyKind::HostToDevice ? plan_.toDevice : plan_.fromDevice;
    if (failsNow(counter, planned)) return false;
    parallelCopy(dst, src, bytes, pool_.get());
    // Reported for both directions; a planned failure returns earlier, with dst untouched.
    cache_->written(dst, bytes);
    return true;
}

// Launch configurations the kernels cannot run with are refused, as a GPU
// would refuse them: the kernel does not start and the launch reports it.
bool HostRuntime::launch(const LaunchShape& shape, const PairKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::tspKernel(shape, args, exec())) return false;
    // Blocks times block size gives the cells covered: a 2 x 3 grid of 8 x 8 blocks is 16 rows by
    // 24 columns.
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    cache_->written(args.primary, matrixExtent(rows, cols, args.m, sizeof(float)));
    cache_->written(args.secondary, matrixExtent(rows, cols, args.m, sizeof(float)));
    cache_->written(args.direction, matrixExtent(rows, cols, args.m, sizeof(int)));
    return true;
}

bool HostRuntime::launch(const LaunchShape& shape, const TripletKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    // The kernel's scratch slots are laid out for 8 x 8 blocks.
    if (shape.block.x != 8 || shape.block.y != 8 || shape.block.z != 1) return false;
    if (!cpu::tstKernel(shape, args, exec())) return false;
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    cache_->written(args.scores, matrixExtent(rows, cols, args.m, sizeof(float)));
    return true;
}

bool HostRuntime::launch(const LaunchShape& shape, const MaxKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::isSelectionBlock(shape)) return false;
    // Results may be remembered only if the whole matrix lies in one device buffer, where writes
    // pass through this runtime. Elsewhere the caller could change cells unnoticed. The cast
    // widens before multiplying, so the byte count is not cut to 32 bits.
    const bool cacheable =
        cacheEnabled_ &&
        inDeviceMemory(args.matrix, static_cast<std::size_t>(shape.grid.x) * args.n * sizeof(float));
    return cache_->maxLaunch(shape, args, exec(), cacheable);
}

bool HostRuntime::launch(const LaunchShape& shape, const ClearKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::isSelectionBlock(shape)) return false;
    return cache_->clearLaunch(shape, args, exec());
}

bool HostRuntime::launch(const LaunchShape& shape, const PairBandKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::pairBandKernel(shape, args, exec())) return false;
    // Rows are reported at full width, cols = m, so the extent is simply rows * m floats.
    cache_->written(args.primary, matrixExtent(args.rows, args.m, args.m, sizeof(float)));
    return true;
}

bool HostRuntime::launch(const LaunchShape& shape, const PairCandidatesKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::pairCandidatesKernel(shape, args, exec())) return false;
    // Each row has keep slots in both arrays: 1000 rows with keep = 8 make 8000 slots, 32000 bytes
    // of values and as many of columns.
    const std::size_t slots = std::size_t(pairgrid::candidatesRows(shape)) * args.keep;
    cache_->written(args.values, slots * sizeof(float));
    cache_->written(args.columns, slots * sizeof(unsigned));
    return true;
}

bool HostRuntime::launch(const LaunchShape& shape, const PairTieBandKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::pairTieBandKernel(shape, args, exec())) return false;
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    cache_->written(args.primary, matrixExtent(rows, cols, args.m, sizeof(float)));
    cache_->written(args.secondary, matrixExtent(rows, cols, args.m, sizeof(float)));
    return true;
}

bool HostRuntime::launch(const LaunchShape& shape, const PairTieCandidatesKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::pairTieCandidatesKernel(shape, args, exec())) return false;
    // Here grid.x itself is the number of rows, and three parallel arrays share the same slot
    // layout.
    const std::size_t slots = std::size_t(shape.grid.x) * args.keep;
    cache_->written(args.values, slots * sizeof(float));
    cache_->written(args.secondaries, slots * sizeof(float));
    cache_->written(args.columns, slots * sizeof(unsigned));
    return true;
}

bool HostRuntime::launch(const LaunchShape& shape, const TripletMaskKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::tripletMaskKernel(shape, args, exec())) return false;
    // less and equal have the same size: 2 anchors, 100 genes and 3 + 2 words make 1000 words, or
    // 8000 bytes in each.
    const std::size_t words = std::size_t(args.anchors) * args.genes * (args.words1 + args.words2);
    cache_->written(args.less, words * sizeof(unsigned long long));
    cache_->written(args.equal, words * sizeof(unsigned long long));
    return true;
}

bool HostRuntime::launch(const LaunchShape& shape, const TripletCandidatesKernelArgs& args)
{
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::tripletCandidatesKernel(shape, args, exec())) return false;
    // One set of rows per k: kCount = 3, grid.x = 64 and keep = 10 give 1920 slots in each array.
    const std::size_t slots = std::size_t(args.kCount) * shape.grid.x * args.keep;
    cache_->written(args.values, slots * sizeof(float));
    cache_->written(args.columns, slots * sizeof(unsigned));
    return true;
}

bool HostRuntime::pairCandidates(const PairBandCandidatesArgs& args)
{
    // Counted as a launch although it takes no LaunchShape, so a planned launch failure can hit it
    // too.
    if (failsNow(counters_.launches, plan_.launch)) return false;
    if (!cpu::pairCandidates(args, exec())) return false;
    const std::size_t slots = std::size_t(args.rows) * args.keep;
    cache_->written(args.values, slots * sizeof(float));
    cache_->written(args.columns, slots * sizeof(unsigned));
    return true;
}

// Every launch has already run to completion.
bool HostRuntime::synchronize() { return !failsNow(counters_.synchronizations, plan_.synchronize); }

}  // namespace velmora
