/*
 * Runs the kernels on host memory behind the interface of a device runtime, and records misuse
 * instead of crashing on it. Allocations go into separate tables for device and host buffers, and
 * copies and launches are checked against the device table. A launch is logged first, then its
 * shape and buffer sizes are checked, and only then does the kernel run through the emulated
 * launcher. Problems from all these steps collect in one list of faults. A launch returns false
 * when it was refused, but true when it ran and showed faults, so callers have to look at that
 * list too.
 */
#include "emu/EmulatedRuntime.h"

#include "emu/EmulatedKernels.h"
#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"

#include <cstring>
#include <new>
#include <sstream>

namespace velmora {
namespace emu {

namespace {

// Used for allocation and release alike; the aligned operator delete must be given the alignment
// the memory was obtained with.
constexpr std::size_t kAlignment = 64;
// What the emulated device claims to have free.
constexpr std::size_t kDeviceMemory = std::size_t(1) << 30;
// Fill words of fresh buffers: NaNs with payloads no kernel computes.
constexpr std::uint32_t kDevicePoison = 0x7FB0B0B0u;
// Differs from the device word, so an unwritten cell that turns up in a result shows which kind of
// buffer it came from.
constexpr std::uint32_t kHostPoison = 0x7FB1B1B1u;

// Writes whole words first and then single bytes: a buffer of 10 bytes gets two words and two
// bytes of 0xB0. Zero bytes leave the memory untouched.
void poison(void* ptr, std::size_t bytes, std::uint32_t word)
{
    unsigned char* p = static_cast<unsigned char*>(ptr);
    std::size_t at = 0;
    for (; at + sizeof word <= bytes; at += sizeof word) std::memcpy(p + at, &word, sizeof word);
    for (; at < bytes; ++at) p[at] = 0xB0;
}

std::string dimText(const Dim3& d)
{
    std::ostringstream out;
    out << '(' << d.x << ',' << d.y << ',' << d.z << ')';
    return out.str();
}

// Grid first, then block, for example (8,8,1)x(8,8,1).
std::string shapeText(const LaunchShape& s) { return dimText(s.grid) + "x" + dimText(s.block); }

bool isDim(const Dim3& d, unsigned x, unsigned y, unsigned z)
{
    return d.x == x && d.y == y && d.z == z;
}

}  // namespace

EmulatedRuntime::EmulatedRuntime(TurnOrder order) : order_(order) {}

// Buffers still live are returned here without a fault, so a forgotten free goes unreported. The
// table keys are the addresses themselves, turned back into pointers.
EmulatedRuntime::~EmulatedRuntime()
{
    for (const auto& a : device_)
        ::operator delete(reinterpret_cast<void*>(a.first), std::align_val_t(kAlignment));
    for (const auto& a : host_)
        ::operator delete(reinterpret_cast<void*>(a.first), std::align_val_t(kAlignment));
}

std::string EmulatedRuntime::describe() const
{
    return std::string("emulated device (kernel device source on host threads, ") +
           toString(order_) + " turns)";
}

bool EmulatedRuntime::setDevice(int) { return true; }

// A constant that does not shrink as buffers are handed out, and malloc does not enforce it.
std::size_t EmulatedRuntime::availableMemory() const { return kDeviceMemory; }

// Common path for both kinds of buffer. A request for zero bytes still allocates one, so it gets
// an address of its own as table key, but it is recorded with size 0 and no access to it passes
// the range check.
bool EmulatedRuntime::obtain(Allocations& table, void** ptr, std::size_t bytes)
{
    *ptr = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(kAlignment), std::nothrow);
    // On failure the caller's pointer is null and the table is unchanged.
    if (*ptr == nullptr) return false;
    // The address of the table tells which kind of buffer this is, and so which fill word it gets.
    poison(*ptr, bytes, &table == &device_ ? kDevicePoison : kHostPoison);
    table[reinterpret_cast<std::uintptr_t>(*ptr)] = bytes;
    return true;
}

// Null is accepted and ignored. A second release, a pointer into the middle of a buffer, or a host
// buffer given to free is not a key of the table; it is recorded as a fault and the memory is left
// alone.
bool EmulatedRuntime::release(Allocations& table, void* ptr, const char* what)
{
    if (ptr == nullptr) return true;
    const auto it = table.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == table.end()) {
        fault(std::string(what) + " of a pointer that is not a live buffer of this runtime");
        return false;
    }
    table.erase(it);
    ::operator delete(ptr, std::align_val_t(kAlignment));
    return true;
}

bool EmulatedRuntime::malloc(void** ptr, std::size_t bytes) { return obtain(device_, ptr, bytes); }

// The result is dropped, so a bad pointer shows up only among the faults.
void EmulatedRuntime::free(void* ptr) { release(device_, ptr, "free"); }

bool EmulatedRuntime::mallocHost(void** ptr, std::size_t bytes)
{
    return obtain(host_, ptr, bytes);
}

void EmulatedRuntime::freeHost(void* ptr) { release(host_, ptr, "freeHost"); }

// True when the whole range lies inside one live buffer; interior pointers are fine. For a buffer
// of 256 bytes and a pointer 64 bytes into it, up to 192 bytes pass and 193 do not.
bool EmulatedRuntime::within(const Allocations& table, const void* ptr, std::size_t bytes)
{
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(ptr);
    // Finds the first buffer that starts after p. The one before it is the only one that can
    // contain p, and if there is none, p lies below every buffer.
    auto it = table.upper_bound(p);
    if (it == table.begin()) return false;
    --it;
    const std::uintptr_t start = it->first;
    const std::size_t size = it->second;
    // Compares by subtraction because p + bytes could wrap around. The offset is checked against
    // the size first, so the last subtraction cannot go below zero.
    return p >= start && p - start <= size && bytes <= size - (p - start);
}

bool EmulatedRuntime::memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind)
{
    // Comes before the pointer checks, so an empty copy succeeds with any pointers, null included.
    if (bytes == 0) return true;
    const bool toDevice = kind == CopyKind::HostToDevice;
    const void* devicePtr = toDevice ? static_cast<const void*>(dst) : src;
    const void* hostPtr = toDevice ? src : static_cast<const void*>(dst);
    const char* name = toDevice ? "copy to the device" : "copy from the device";
    if (!within(device_, devicePtr, bytes)) {
        std::ostringstream out;
        out << name << " of " << bytes << " bytes: the device side is not inside a live device buffer";
        fault(out.str());
        return false;
    }
    // The host side may be ordinary memory that mallocHost never saw, so there is no size to check
    // it against. Looking up its first byte is enough to catch swapped pointers or a wrong copy
    // kind.
    if (within(device_, hostPtr, 1)) {
        fault(std::string(name) + ": the host side is device memory");
        return false;
    }
    // The std:: is needed: inside the class the plain name means this member function.
    std::memcpy(dst, src, bytes);
    return true;
}

void EmulatedRuntime::fault(const std::string& text) { faults_.push_back(text); }

// An argument that needs zero bytes passes whatever its pointer is, as with a class that has no
// samples. The launch number in the message counts from 1, since the launch is already in the log
// when this is called.
bool EmulatedRuntime::checkDevice(const std::string& kernel, const char* argument,
                                  const void* ptr, std::uint64_t bytes)
{
    if (bytes == 0 || within(device_, ptr, static_cast<std::size_t>(bytes))) return true;
    std::ostringstream out;
    out << kernel << " launch " << launches_.size() << ": " << argument << " needs " << bytes
        << " bytes of a live device buffer";
    fault(out.str());
    return false;
}

// Turns are added up for faulty launches too. The launch must already be logged, because the
// prefix takes its shape from the last entry.
bool EmulatedRuntime::note(const std::string& kernel, const LaunchReport& report)
{
    turns_ += report.turns;
    if (report.clean()) return true;
    const std::string prefix = kernel + " launch " + std::to_string(launches_.size()) + " " +
                               shapeText(launches_.back().shape) + ": ";
    if (report.refused) fault(prefix + "refused");
    for (const std::string& f : report.faults) fault(prefix + f);
    // The report may count more faults than it keeps texts for: with 50 counted and 8 kept, the
    // last entry says 42 more.
    if (report.faultCount > report.faults.size())
        fault(prefix + std::to_string(report.faultCount - report.faults.size()) +
              " more faults");
    // A launch that ran reports success, whatever faults it showed: the
    // tests read those from faults().
    return !report.refused;
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const PairKernelArgs& a)
{
    const std::string kernel = "tspKernel";
    // Logged before any check, so refused launches appear in the log as well and the numbers in
    // the messages match it.
    launches_.push_back({kernel, shape});
    // Any block shape will do, but the grid must cover exactly m x m threads:
    // the kernel never compares its cell with m.
    const bool covers = shape.grid.z == 1 && shape.block.z == 1 &&
                        std::uint64_t(shape.grid.x) * shape.block.x == a.m &&
                        std::uint64_t(shape.grid.y) * shape.block.y == a.m;
    if (!covers) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " does not cover the " + std::to_string(a.m) + " x " +
              std::to_string(a.m) + " matrix exactly");
        return false;
    }
    // Widened before multiplying: for m = 65536 a 32-bit product would wrap to 0, and a size of 0
    // passes the buffer check.
    const std::uint64_t cells = std::uint64_t(a.m) * a.m * 4;
    bool ok = checkDevice(kernel, "first class block", a.class1, std::uint64_t(a.n1) * a.m * 4);
    // The check stands before && ok so that it runs even after an earlier failure; one refused
    // launch then lists every bad buffer.
    ok = checkDevice(kernel, "second class block", a.class2, std::uint64_t(a.n2) * a.m * 4) && ok;
    ok = checkDevice(kernel, "primary matrix", a.primary, cells) && ok;
    ok = checkDevice(kernel, "secondary matrix", a.secondary, cells) && ok;
    ok = checkDevice(kernel, "direction matrix", a.direction, cells) && ok;
    // The kernel runs only if all buffers fit, because it works on real host memory and would
    // otherwise read or write past it.
    return ok && note(kernel, runTspKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const TripletKernelArgs& a)
{
    const std::string kernel = "tstKernel";
    launches_.push_back({kernel, shape});
    // The slot formula and the 64-slot scratch fix the block at 8 x 8, and
    // the grid must cover exactly m x m threads.
    if (!isDim(shape.block, 8, 8, 1) || shape.grid.z != 1 ||
        std::uint64_t(shape.grid.x) * 8 != a.m || std::uint64_t(shape.grid.y) * 8 != a.m) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " is not (m/8, m/8, 1) x (8, 8, 1) for m = " +
              std::to_string(a.m));
        return false;
    }
    bool ok = checkDevice(kernel, "first class block", a.class1, std::uint64_t(a.n1) * a.m * 4);
    ok = checkDevice(kernel, "second class block", a.class2, std::uint64_t(a.n2) * a.m * 4) && ok;
    ok = checkDevice(kernel, "score matrix", a.scores, std::uint64_t(a.m) * a.m * 4) && ok;
    return ok && note(kernel, runTstKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const MaxKernelArgs& a)
{
    const std::string kernel = "maxKernel";
    launches_.push_back({kernel, shape});
    // Each row gets one block, so the grid's x extent is the row count used for the buffer sizes
    // below. With 4 rows of 256 columns the matrix needs 4096 bytes and each of the three row
    // arrays 16.
    if (!isDim(shape.block, cell::kMaxBlock, 1, 1) || shape.grid.y != 1 || shape.grid.z != 1) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " is not (rows, 1, 1) x (128, 1, 1)");
        return false;
    }
    const std::uint64_t rows = shape.grid.x;
    bool ok = checkDevice(kernel, "matrix", a.matrix, rows * a.n * 4);
    ok = checkDevice(kernel, "row maxima", a.maxima, rows * 4) && ok;
    ok = checkDevice(kernel, "row indices", a.indices, rows * 4) && ok;
    ok = checkDevice(kernel, "row mask", a.mask, rows * 4) && ok;
    return ok && note(kernel, runMaxKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const ClearKernelArgs& a)
{
    const std::string kernel = "clearKernel";
    launches_.push_back({kernel, shape});
    if (!isDim(shape.block, cell::kMaxBlock, 1, 1) || !isDim(shape.grid, 1, 1, 1)) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " is not (1, 1, 1) x (128, 1, 1)");
        return false;
    }
    // With n = 0 there is no valid row or column to compare with, so the test is skipped; the mask
    // below is still checked.
    if (a.n > 0 && (a.a >= a.n || a.b >= a.n)) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": row " +
              std::to_string(a.b) + " / column " + std::to_string(a.a) + " outside the " +
              std::to_string(a.n) + " x " + std::to_string(a.n) + " matrix");
        return false;
    }
    bool ok = checkDevice(kernel, "matrix", a.matrix, std::uint64_t(a.n) * a.n * 4);
    // The mask has to reach entry a.b and no further: for row 5 that is 6 entries, or 24 bytes.
    ok = checkDevice(kernel, "row mask", a.mask, (std::uint64_t(a.b) + 1) * 4) && ok;
    return ok && note(kernel, runClearKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const PairBandKernelArgs& a)
{
    const std::string kernel = "pairBandKernel";
    launches_.push_back({kernel, shape});
    // One block per tile with a cell below the diagonal, rows inside the
    // matrix, and a stride the kernel's 16-byte accesses can take.
    if (a.rows == 0 || std::uint64_t(a.rowBegin) + a.rows > a.m || a.m % 16 != 0 ||
        !pairgrid::isBandShape(shape, a.rowBegin, a.rows)) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " is not the launch over band rows " + std::to_string(a.rowBegin) +
              " + " + std::to_string(a.rows) + " of the " + std::to_string(a.m) + " x " +
              std::to_string(a.m) + " matrix");
        return false;
    }
    // The class blocks are sized by the full stride m, while the band holds only its own rows: 32
    // rows with m = 64 take 8192 bytes.
    bool ok = checkDevice(kernel, "first class block", a.class1, std::uint64_t(a.n1) * a.m * 4);
    ok = checkDevice(kernel, "second class block", a.class2, std::uint64_t(a.n2) * a.m * 4) && ok;
    ok = checkDevice(kernel, "band", a.primary, std::uint64_t(a.rows) * a.m * 4) && ok;
    return ok && note(kernel, runPairBandKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const PairCandidatesKernelArgs& a)
{
    const std::string kernel = "pairCandidatesKernel";
    launches_.push_back({kernel, shape});
    // The row count comes from the shape; 0 leads to a refusal, as does a keep of 0. Each row then
    // owns keep cells in both outputs, so 32 rows with keep 4 need 512 bytes apiece.
    const std::uint64_t rows = pairgrid::candidatesRows(shape);
    if (rows == 0 || a.keep == 0 || a.m % 16 != 0 || std::uint64_t(a.rowBegin) + rows > a.m) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " is not (blocks, 1, 1) x (warps of 32, 1, 1) over rows of the " +
              std::to_string(a.m) + " x " + std::to_string(a.m) + " matrix, or keep is 0");
        return false;
    }
    bool ok = checkDevice(kernel, "band", a.primary, rows * a.m * 4);
    ok = checkDevice(kernel, "candidate scores", a.values, rows * a.keep * 4) && ok;
    ok = checkDevice(kernel, "candidate columns", a.columns, rows * a.keep * 4) && ok;
    return ok && note(kernel, runPairCandidatesKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const PairTieBandKernelArgs& a)
{
    const std::string kernel = "pairTieBandKernel";
    launches_.push_back({kernel, shape});
    // Any block shape, but exactly m columns.
    const std::uint64_t rows = std::uint64_t(shape.grid.x) * shape.block.x;
    // Rows run along x and columns along y. Two blocks of 16 along x make 32 rows, hence 128 bytes
    // each for the row list and the thresholds.
    const bool covers = shape.grid.z == 1 && shape.block.z == 1 && rows > 0 &&
                        std::uint64_t(shape.grid.y) * shape.block.y == a.m;
    if (!covers) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " does not cover exactly the " + std::to_string(a.m) +
              " columns of its rows");
        return false;
    }
    bool ok = checkDevice(kernel, "first class block", a.class1, std::uint64_t(a.n1) * a.m * 4);
    ok = checkDevice(kernel, "second class block", a.class2, std::uint64_t(a.n2) * a.m * 4) && ok;
    ok = checkDevice(kernel, "rows", a.rows, rows * 4) && ok;
    ok = checkDevice(kernel, "thresholds", a.thresholds, rows * 4) && ok;
    ok = checkDevice(kernel, "primary band", a.primary, rows * a.m * 4) && ok;
    ok = checkDevice(kernel, "secondary band", a.secondary, rows * a.m * 4) && ok;
    return ok && note(kernel, runPairTieBandKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const PairTieCandidatesKernelArgs& a)
{
    const std::string kernel = "pairTieCandidatesKernel";
    launches_.push_back({kernel, shape});
    if (!isDim(shape.block, cell::kMaxBlock, 1, 1) || shape.grid.y != 1 || shape.grid.z != 1 ||
        a.keep == 0) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " is not (rows, 1, 1) x (128, 1, 1), or keep is 0");
        return false;
    }
    // One block per row again, so both bands need this many rows of m cells, and the three outputs
    // keep cells per row.
    const std::uint64_t rows = shape.grid.x;
    bool ok = checkDevice(kernel, "primary band", a.primary, rows * a.m * 4);
    ok = checkDevice(kernel, "secondary band", a.secondary, rows * a.m * 4) && ok;
    ok = checkDevice(kernel, "candidate scores", a.values, rows * a.keep * 4) && ok;
    ok = checkDevice(kernel, "candidate secondary scores", a.secondaries, rows * a.keep * 4) && ok;
    ok = checkDevice(kernel, "candidate columns", a.columns, rows * a.keep * 4) && ok;
    return ok && note(kernel, runPairTieCandidatesKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const TripletMaskKernelArgs& a)
{
    const std::string kernel = "tripletMaskKernel";
    launches_.push_back({kernel, shape});
    // Mask words for one anchor, both classes together. 300 genes with 2 + 1 words make 900, which
    // takes at least 8 blocks of 128 threads, since 7 cover only 896.
    const std::uint64_t words = std::uint64_t(a.genes) * (a.words1 + a.words2);
    // Index of the last anchor: 4 anchors from 3 in steps of 8 end at 27. Zero anchors are handled
    // apart because a.anchors - 1 would wrap around.
    const std::uint64_t last =
        a.anchors == 0 ? 0 : a.anchorFirst + std::uint64_t(a.anchors - 1) * a.anchorStride;
    // One row of blocks per anchor, covering every word of its genes; every
    // anchor and gene inside the rows of the blocks; the words fit the samples.
    if (!isDim(shape.block, cell::kMaxBlock, 1, 1) || shape.grid.z != 1 ||
        shape.grid.y != a.anchors || std::uint64_t(shape.grid.x) * cell::kMaxBlock < words ||
        a.genes > a.m || last >= a.m || a.words1 != (a.n1 + 63) / 64 ||
        a.words2 != (a.n2 + 63) / 64) {
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " or arguments do not fit " + std::to_string(a.anchors) +
              " anchors x " + std::to_string(a.genes) + " genes");
        return false;
    }
    // Each mask word has 8 bytes and one bit per sample, so the word counts required above round
    // up: 64 samples need 1 word and 65 need 2.
    const std::uint64_t maskBytes = std::uint64_t(a.anchors) * words * 8;
    bool ok = checkDevice(kernel, "first class block", a.class1, std::uint64_t(a.n1) * a.m * 4);
    ok = checkDevice(kernel, "second class block", a.class2, std::uint64_t(a.n2) * a.m * 4) && ok;
    ok = checkDevice(kernel, "less masks", a.less, maskBytes) && ok;
    ok = checkDevice(kernel, "equal masks", a.equal, maskBytes) && ok;
    return ok && note(kernel, runTripletMaskKernel(shape, a, order_));
}

bool EmulatedRuntime::launch(const LaunchShape& shape, const TripletCandidatesKernelArgs& a)
{
    const std::string kernel = "tripletCandidatesKernel";
    launches_.push_back({kernel, shape});
    // The last third gene, worked out like the last anchor of the mask launch; it must be below
    // the gene count, not just below the stride m.
    const std::uint64_t last =
        a.kCount == 0 ? 0 : a.kFirst + std::uint64_t(a.kCount - 1) * a.kStride;
    // One block per row and group of slots, covering every slot; third genes
    // and rows among the genes; the words fit the samples.
    if (!isDim(shape.block, cell::kMaxBlock, 1, 1) || shape.grid.z != 1 || a.keep == 0 ||
        a.keep > cell::kTripletMaxKeep || a.kStride == 0 ||
        std::uint64_t(shape.grid.y) * cell::kTripletSlotsPerBlock < a.kCount ||
        std::uint64_t(shape.grid.y - 1) * cell::kTripletSlotsPerBlock >= a.kCount ||
        a.genes > a.m || last >= a.genes || std::uint64_t(a.rowBegin) + shape.grid.x > a.genes ||
        a.words1 != (a.n1 + 63) / 64 || a.words2 != (a.n2 + 63) / 64) {
        // The two tests on the y extent together allow only kCount divided by the slots per block,
        // rounded up: fewer groups would miss slots, more would leave a group with none. A launch
        // without third genes is refused by the second test.
        fault(kernel + " launch " + std::to_string(launches_.size()) + ": shape " +
              shapeText(shape) + " or arguments do not fit " + std::to_string(a.kCount) +
              " third genes, keep " + std::to_string(a.keep));
        return false;
    }
    const std::uint64_t rows = shape.grid.x;
    // The masks span all genes for each third gene even when the launch covers only some rows,
    // whereas the outputs below are sized by those rows.
    const std::uint64_t maskBytes = std::uint64_t(a.kCount) * a.genes * (a.words1 + a.words2) * 8;
    // Output cells: 4 third genes, 128 rows and keep 2 give 1024, so 4096 bytes each for scores
    // and columns.
    const std::uint64_t slots = std::uint64_t(a.kCount) * rows * a.keep;
    bool ok = checkDevice(kernel, "first class block", a.class1, std::uint64_t(a.n1) * a.m * 4);
    ok = checkDevice(kernel, "second class block", a.class2, std::uint64_t(a.n2) * a.m * 4) && ok;
    ok = checkDevice(kernel, "less masks", a.less, maskBytes) && ok;
    ok = checkDevice(kernel, "equal masks", a.equal, maskBytes) && ok;
    ok = checkDevice(kernel, "candidate scores", a.values, slots * 4) && ok;
    ok = checkDevice(kernel, "candidate columns", a.columns, slots * 4) && ok;
    return ok && note(kernel, runTripletCandidatesKernel(shape, a, order_));
}

// Every launch has run to completion when it returns.
bool EmulatedRuntime::synchronize() { return true; }

}  // namespace emu
}  // namespace velmora
