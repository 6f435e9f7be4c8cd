// The kernels' own device source (src/kernels/device/*.cuh), run through the
// emulated launcher with one real thread per CUDA thread, against the host
// backend's CPU twins, bit for bit. Every case runs in ascending and in
// descending turn order, so a missing barrier, a thread reading another's
// slot or a launch shape that leaves cells unwritten changes a result.
//
// The first group checks the launcher itself on small kernels written here.
#include "emu/Buffers.h"
#include "emu/EmulatedKernels.h"
#include "emu/Launcher.h"
#include "kernels/CellMath.h"
#include "kernels/LaunchLimits.h"
#include "kernels/PairGeometry.h"
#include "kernels/cpu/CpuKernels.h"
#include "search/SearchSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using velmora::ClearKernelArgs;
using velmora::Dim3;
using velmora::LaunchShape;
using velmora::MaxKernelArgs;
using velmora::PairBandKernelArgs;
using velmora::PairCandidatesKernelArgs;
using velmora::PairKernelArgs;
using velmora::PairTieBandKernelArgs;
using velmora::PairTieCandidatesKernelArgs;
using velmora::TripletCandidatesKernelArgs;
using velmora::TripletKernelArgs;
using velmora::TripletMaskKernelArgs;
using velmora::emu::Guarded;
using velmora::emu::kFillTwin;
using velmora::emu::LaunchReport;
using velmora::emu::sameBits;
using velmora::emu::TurnOrder;

// ------------------------------------------------------------ small kernels
// Written in device style against the emulation header, to check what the
// launcher promises: indices, turn order, barriers, races, early exits.

#include "emu/DeviceEmulation.h"

namespace {

#include "kernels/device/DeviceSupport.cuh"

// Every thread writes its indices to its own cell of the grid.
__global__ void indexKernel(unsigned* out)
{
    // Numbers blocks and threads with x running fastest, then y, then z. In a 2 x 3 x 2 grid of 4
    // x 2 x 3 blocks, block (1, 2, 1) is 1 + 2 * (2 + 3 * 1) = 11 and thread (1, 1, 2) is 1 + 4 *
    // (1 + 2 * 2) = 21.
    const unsigned bx = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned tx = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    // Each block owns a run of cells as long as its thread count: block 11 and thread 21 with 24
    // threads per block give 11 * 24 + 21 = 285.
    const unsigned at = bx * (blockDim.x * blockDim.y * blockDim.z) + tx;
    // Six numbers per thread, so out must hold six times the number of threads in the whole grid.
    // Thread 285 fills 1710 to 1715.
    out[6 * at + 0] = threadIdx.x;
    out[6 * at + 1] = threadIdx.y;
    out[6 * at + 2] = threadIdx.z;
    out[6 * at + 3] = blockIdx.x;
    out[6 * at + 4] = blockIdx.y;
    out[6 * at + 5] = blockIdx.z;
}

// Records which thread runs when; only one thread runs at a time, so the
// plain vector is safe.
std::vector<std::pair<int, unsigned>>* gTrace = nullptr;

// Two barriers cut the kernel into three phases, and each phase logs its own number with the
// thread. The caller must point gTrace at a vector before the launch.
__global__ void traceKernel()
{
    gTrace->push_back({0, threadIdx.x});
    __syncthreads();
    gTrace->push_back({1, threadIdx.x});
    __syncthreads();
    gTrace->push_back({2, threadIdx.x});
}

// Each thread reads its right neighbour's value through shared memory, once
// with the barrier it needs and once without.
__global__ void rotateKernel(const int* in, int* out)
{
    // Room for 64 threads; a wider block would run past the array.
    __shared__ int slots[64];
    const unsigned t = threadIdx.x;
    slots[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    // The remainder makes the last thread wrap round to slot 0. The barrier above guarantees that
    // the neighbour has filled its slot by now, whichever of the two ran first.
    out[blockIdx.x * blockDim.x + t] = slots[(t + 1) % blockDim.x];
}

// The same steps without the barrier. In ascending turns almost every thread reads a slot whose
// owner has not run yet; in descending turns only the highest thread does, because it runs first
// and reads slot 0.
__global__ void rotateKernelWithoutBarrier(const int* in, int* out)
{
    __shared__ int slots[64];
    const unsigned t = threadIdx.x;
    slots[t] = in[blockIdx.x * blockDim.x + t];
    out[blockIdx.x * blockDim.x + t] = slots[(t + 1) % blockDim.x];
}

// Thread t writes one element past its own; the last one lands past the end
// of the array.
__global__ void pastTheEndKernel(float* out)
{
    __shared__ float slots[16];
    // Thread 15 of a block of 16 writes slots[16], one float beyond the array. The other threads
    // stay inside it, so exactly one write is out of bounds.
    slots[threadIdx.x + 1] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = slots[threadIdx.x];
}

// All threads write one shared word with no barrier between the writes.
__global__ void sharedWordKernel(int* out)
{
    __shared__ int word;
    // The stored value names its writer as thread number plus one, so what remains shows who wrote
    // last.
    word = static_cast<int>(threadIdx.x) + 1;
    __syncthreads();
    // One thread reports for its block, after the barrier, so the value it reads is the final one.
    if (threadIdx.x == 0) out[blockIdx.x] = word;
}

// Odd threads leave before the barriers; the even ones go on.
__global__ void earlyExitKernel(int* out)
{
    __shared__ int slots[32];
    const unsigned t = threadIdx.x;
    // Leaving here skips both barriers. The remaining threads can go on only if the launcher no
    // longer waits for the ones that left.
    if (t % 2 == 1) return;
    slots[t] = static_cast<int>(t);
    __syncthreads();
    // With an even block width the partner of an even thread is even too, so only slots that were
    // really written are read: thread 30 of 32 takes slot 0.
    const unsigned partner = (t + 2) % blockDim.x;
    // No data depends on this barrier. It is a second one that the departed threads miss, and it
    // brings the count of phases to three.
    __syncthreads();
    out[t] = slots[partner];
}

// Four floats read in one access, from an address the caller picks.
__global__ void fourFloatsKernel(const float* in, float* out)
{
    // A single 16-byte access, so in must lie on a multiple of 16. Every thread makes the same
    // read, which means that a bad address is met once per thread.
    const FloatValues<4> v = loadFloats<4>(in);
    out[threadIdx.x] = v.v[threadIdx.x % 4];
}

// Half the block waits at one barrier, half at another.
__global__ void splitBarrierKernel(int* out)
{
    // The two calls look alike but stand at different places in the source, and that is the whole
    // point: threads 0 and 1 wait at one barrier and the rest at the other.
    if (threadIdx.x < 2) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1;
}

}  // namespace

#undef __global__
#undef __device__
#undef __host__
#undef __forceinline__
#undef __shared__
#undef threadIdx
#undef blockIdx
#undef blockDim
#undef gridDim
#undef __syncthreads
#undef __align__

namespace {

// Grid first, block second. Both are Dim3, so swapped arguments would compile and launch quite
// another shape.
LaunchShape shapeOf(Dim3 grid, Dim3 block)
{
    LaunchShape s;
    s.grid = grid;
    s.block = block;
    return s;
}

// Base of the suites whose only parameter is the turn order. LauncherTest and
// PairCandidatesCraftedRows are aliases of it, each with an instantiation of its own.
class BothOrders : public ::testing::TestWithParam<TurnOrder> {
protected:
    TurnOrder order() const { return GetParam(); }
};

// Turns the parameter into the last part of the test name, so a failure says in which order it
// happened.
std::string orderName(const ::testing::TestParamInfo<TurnOrder>& info)
{
    return velmora::emu::toString(info.param);
}

// ------------------------------------------------------------ the launcher

using LauncherTest = BothOrders;

TEST_P(LauncherTest, EveryThreadOfA3dGridGetsItsOwnIndices)
{
    // All six extents are small, and grid and block differ along each axis, so mixing up the two
    // or two axes of one of them gives wrong numbers instead of passing by symmetry.
    const Dim3 grid{2, 3, 2}, block{4, 2, 3};
    const unsigned perBlock = 4 * 2 * 3, blocks = 2 * 3 * 2;
    // 0xFFFFFFFF is no index of this grid, so a cell that no thread wrote cannot be mistaken for a
    // result.
    std::vector<unsigned> out(6 * perBlock * blocks, 0xFFFFFFFFu);
    const LaunchReport r = velmora::emu::launchGrid(shapeOf(grid, block), order(),
                                                    [&] { indexKernel(out.data()); });
    ASSERT_TRUE(r.clean()) << r.summary();
    EXPECT_EQ(r.blocks, blocks);
    // One turn per thread, 24 * 12 = 288, as the kernel has no barrier at which a thread could
    // pause.
    EXPECT_EQ(r.turns, perBlock * blocks);
    // The nesting repeats the numbering of indexKernel, x innermost, so at simply counts from 0 to
    // 287 and each thread is checked against the loop variables.
    for (unsigned bz = 0, at = 0; bz < 2; ++bz)
        for (unsigned by = 0; by < 3; ++by)
            for (unsigned bx = 0; bx < 2; ++bx)
                for (unsigned tz = 0; tz < 3; ++tz)
                    for (unsigned ty = 0; ty < 2; ++ty)
                        for (unsigned tx = 0; tx < 4; ++tx, ++at) {
                            const std::vector<unsigned> want{tx, ty, tz, bx, by, bz};
                            const std::vector<unsigned> got(out.begin() + 6 * at,
                                                            out.begin() + 6 * at + 6);
                            ASSERT_EQ(got, want) << "thread " << at;
                        }
}

TEST_P(LauncherTest, ThreadsTakeTurnsInOrderWithinEachPhase)
{
    std::vector<std::pair<int, unsigned>> trace;
    // The kernel takes no arguments and finds the vector through this global, so it is set just
    // before the launch.
    gTrace = &trace;
    const LaunchReport r =
        velmora::emu::launchGrid(shapeOf(Dim3{2, 1, 1}, Dim3{5, 1, 1}), order(), [] { traceKernel(); });
    // Cleared before the first assertion: an early return from there would otherwise leave the
    // global pointing at a vector that is gone.
    gTrace = nullptr;
    ASSERT_TRUE(r.clean()) << r.summary();
    // Two blocks of three phases each, as the count runs over the whole launch.
    EXPECT_EQ(r.phases, 2u * 3u);

    std::vector<std::pair<int, unsigned>> want;
    // Blocks follow one another, a phase ends before the next begins, and within a phase all five
    // threads run in turn order: 0 to 4, or 4 down to 0. That makes 30 entries.
    for (int block = 0; block < 2; ++block)
        for (int phase = 0; phase < 3; ++phase)
            for (unsigned p = 0; p < 5; ++p)
                want.push_back({phase, order() == TurnOrder::Ascending ? p : 4 - p});
    EXPECT_EQ(trace, want);
}

TEST_P(LauncherTest, BarrierMakesNeighbourWritesVisibleAndItsAbsenceShows)
{
    const unsigned threads = 64, blocks = 3;
    std::vector<int> in(threads * blocks), want(threads * blocks);
    // All values differ, so reading any wrong slot, including one left by the block before,
    // changes the output.
    for (unsigned c = 0; c < in.size(); ++c) in[c] = static_cast<int>(c * 7 + 1);
    // The expected value is the right neighbour's input within the same block. Thread 63 of block
    // 1 wraps to the block's first cell: want[127] is in[64], which is 64 * 7 + 1 = 449.
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < threads; ++t)
            want[b * threads + t] = in[b * threads + (t + 1) % threads];
    const LaunchShape shape = shapeOf(Dim3{blocks, 1, 1}, Dim3{threads, 1, 1});

    std::vector<int> out(in.size(), -1);
    LaunchReport r = velmora::emu::launchGrid(shape, order(),
                                              [&] { rotateKernel(in.data(), out.data()); });
    ASSERT_TRUE(r.clean()) << r.summary();
    EXPECT_EQ(out, want);

    // Without the barrier some thread reads a slot before its owner wrote it
    // (poison from the launcher or the previous block's value), in either order.
    std::fill(out.begin(), out.end(), -1);
    r = velmora::emu::launchGrid(shape, order(),
                                 [&] { rotateKernelWithoutBarrier(in.data(), out.data()); });
    // The launcher reports no fault for this read before the write. Only the changed result gives
    // the missing barrier away, which is why the kernel tests further down compare results as well
    // as reports.
    EXPECT_TRUE(r.clean()) << r.summary();
    EXPECT_NE(out, want);
}

TEST_P(LauncherTest, WritesToOneSharedWordWithoutBarrierAreReported)
{
    std::vector<int> out(2, 0);
    const LaunchReport r =
        velmora::emu::launchGrid(shapeOf(Dim3{2, 1, 1}, Dim3{8, 1, 1}), order(),
                                 [&] { sharedWordKernel(out.data()); });
    EXPECT_FALSE(r.refused);
    // The number of reported conflicts is left open; what counts is that there is at least one and
    // that its text names the double write.
    EXPECT_GT(r.faultCount, 0u) << r.summary();
    ASSERT_FALSE(r.faults.empty());
    EXPECT_NE(r.faults[0].find("both wrote shared byte"), std::string::npos) << r.faults[0];
    // The last writer wins, as the turn order says.
    const int last = order() == TurnOrder::Ascending ? 8 : 1;
    // Ascending turns end with thread 7, which stores 8, and descending turns end with thread 0,
    // which stores 1. Both blocks must agree.
    EXPECT_EQ(out, (std::vector<int>{last, last}));
}

TEST_P(LauncherTest, WritesPastTheEndOfASharedArrayAreReported)
{
    std::vector<float> out(16);
    const LaunchShape shape = shapeOf(Dim3{1, 1, 1}, Dim3{16, 1, 1});
    const LaunchReport r =
        velmora::emu::launchGrid(shape, order(), [&] { pastTheEndKernel(out.data()); });
    // Exactly one fault, from thread 15. Slot 0 is read by thread 0 without ever being written,
    // and that read adds no fault. The assertion must stop the test, because faults[0] is used
    // next.
    ASSERT_EQ(r.faultCount, 1u) << r.summary();
    EXPECT_NE(r.faults[0].find("thread 15 wrote shared byte"), std::string::npos) << r.faults[0];
    EXPECT_NE(r.faults[0].find("outside every shared array"), std::string::npos) << r.faults[0];

    // The guard is restored: the next launch reports the same write again.
    const LaunchReport again =
        velmora::emu::launchGrid(shape, order(), [&] { pastTheEndKernel(out.data()); });
    EXPECT_EQ(again.faultCount, r.faultCount) << again.summary();
}

TEST_P(LauncherTest, ThreadsLeavingEarlyCountAsArrivedAtLaterBarriers)
{
    std::vector<int> out(32, -1);
    const LaunchReport r = velmora::emu::launchGrid(shapeOf(Dim3{1, 1, 1}, Dim3{32, 1, 1}),
                                                    order(), [&] { earlyExitKernel(out.data()); });
    ASSERT_TRUE(r.clean()) << r.summary();
    // Two barriers give three phases even though half of the threads were gone before the first
    // one.
    EXPECT_EQ(r.phases, 3u);
    // Odd threads leave their cell at the initial -1. Even ones hold their partner's number:
    // thread 4 gets 6, and thread 30 gets 0.
    for (unsigned t = 0; t < 32; ++t)
        EXPECT_EQ(out[t], t % 2 == 1 ? -1 : static_cast<int>((t + 2) % 32)) << "thread " << t;
}

TEST_P(LauncherTest, ThreadsWaitingAtDifferentBarriersAreReported)
{
    // Starts at 0 so that the ones written at the end of the kernel prove that all four threads
    // got past their barriers.
    std::vector<int> out(4, 0);
    const LaunchReport r = velmora::emu::launchGrid(shapeOf(Dim3{1, 1, 1}, Dim3{4, 1, 1}),
                                                    order(), [&] { splitBarrierKernel(out.data()); });
    // Both threads that wait at the barrier the first one did not.
    ASSERT_EQ(r.faultCount, 2u) << r.summary();
    EXPECT_NE(r.faults[0].find("waits at the barrier of"), std::string::npos) << r.faults[0];
    // The mismatch is reported but does not stop the launch: the kernel still runs to its end on
    // every thread.
    EXPECT_EQ(out, (std::vector<int>{1, 1, 1, 1}));
}

TEST_P(LauncherTest, AccessesOffTheirAlignmentAreReported)
{
    // The alignment is forced here, so in is a valid address for the four-float read and in + 1,
    // four bytes further, certainly is not.
    alignas(16) float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> out(4, 0.0f);
    const LaunchShape shape = shapeOf(Dim3{1, 1, 1}, Dim3{4, 1, 1});
    LaunchReport r =
        velmora::emu::launchGrid(shape, order(), [&] { fourFloatsKernel(in, out.data()); });
    ASSERT_TRUE(r.clean()) << r.summary();
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    // The shifted read still covers only elements 1 to 4 of the 8, so alignment is the only thing
    // wrong with it. Each of the four threads reports it, hence four faults.
    r = velmora::emu::launchGrid(shape, order(), [&] { fourFloatsKernel(in + 1, out.data()); });
    EXPECT_EQ(r.faultCount, 4u) << r.summary();
    ASSERT_FALSE(r.faults.empty());
    EXPECT_NE(r.faults[0].find("not a multiple of 16"), std::string::npos) << r.faults[0];
}

TEST(LauncherRefusal, ConfigurationsTheHardwareRefusesRunNothing)
{
    // Each shape breaks one limit: an empty grid, an empty block, 1025 threads in x, 64 * 32 =
    // 2048 threads in one block, 65 threads in z, 65536 blocks in y or in z, and 2147483648 blocks
    // in x.
    const std::vector<LaunchShape> refused{
        shapeOf(Dim3{0, 1, 1}, Dim3{32, 1, 1}),    shapeOf(Dim3{1, 1, 1}, Dim3{0, 1, 1}),
        shapeOf(Dim3{1, 1, 1}, Dim3{1025, 1, 1}),  shapeOf(Dim3{1, 1, 1}, Dim3{64, 32, 1}),
        shapeOf(Dim3{1, 1, 1}, Dim3{1, 1, 65}),    shapeOf(Dim3{1, 65536, 1}, Dim3{1, 1, 1}),
        shapeOf(Dim3{1, 1, 65536}, Dim3{1, 1, 1}), shapeOf(Dim3{2147483648u, 1, 1}, Dim3{1, 1, 1}),
    };
    for (const LaunchShape& s : refused) {
        // Set by the kernel body itself, so it shows directly whether any thread was started.
        bool ran = false;
        const LaunchReport r =
            velmora::emu::launchGrid(s, TurnOrder::Ascending, [&] { ran = true; });
        EXPECT_TRUE(r.refused) << r.summary();
        EXPECT_FALSE(ran) << r.summary();
    }
    // 32 * 32 = 1024 threads is the largest block allowed, so this shape must run. It guards the
    // limit from the other side.
    bool ran = false;
    const LaunchReport r = velmora::emu::launchGrid(shapeOf(Dim3{1, 1, 1}, Dim3{32, 32, 1}),
                                                    TurnOrder::Ascending, [&] { ran = true; });
    EXPECT_FALSE(r.refused) << r.summary();
    EXPECT_TRUE(ran);
    // More blocks in x than y and z may have (too many to run here).
    for (const Dim3 grid : {Dim3{65536, 1, 1}, Dim3{2147483647u, 65535, 65535}})
        EXPECT_EQ(velmora::emu::refusal(shapeOf(grid, Dim3{1024, 1, 1})), "");
    // The launch check of the searches refuses what the emulated device does.
    for (const LaunchShape& s : refused)
        EXPECT_NE(velmora::launchShapeProblem(s), "") << velmora::launchShapeText(s);
    // Shapes at the very limits, which both checks must accept, 8 * 8 * 16 being 1024 threads
    // again. They are only checked and not launched; the first has far too many blocks to run.
    for (const LaunchShape& s :
         {shapeOf(Dim3{2147483647u, 65535, 65535}, Dim3{1024, 1, 1}),
          shapeOf(Dim3{1, 1, 1}, Dim3{32, 32, 1}), shapeOf(Dim3{3, 2, 1}, Dim3{8, 8, 16})}) {
        EXPECT_EQ(velmora::launchShapeProblem(s), "") << velmora::launchShapeText(s);
        EXPECT_EQ(velmora::emu::refusal(s), "") << velmora::launchShapeText(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Emu, LauncherTest,
                         ::testing::Values(TurnOrder::Ascending, TurnOrder::Descending), orderName);

// ------------------------------------------------------------ inputs

enum class Values { Random, TieHeavy, WithNaN };

// A staged class block: samples x m, gene g of sample s at s*m + g; real
// genes hold rank-like values, padding genes 0.0.
std::vector<float> stagedBlock(unsigned samples, unsigned genes, unsigned m, Values kind,
                               std::mt19937& rng)
{
    // Starts out all zero, so the padding columns from genes to m - 1 need no step of their own.
    // With no samples the block is simply empty.
    std::vector<float> x(static_cast<std::size_t>(samples) * m, 0.0f);
    std::uniform_real_distribution<float> rank(1.0f, static_cast<float>(genes) + 1.0f);
    std::uniform_int_distribution<int> few(2, 6);
    std::uniform_int_distribution<int> percent(0, 99);
    for (unsigned s = 0; s < samples; ++s) {
        for (unsigned g = 0; g < genes; ++g) {
            float v;
            // Only five different values exist in this kind, so equal values within one sample are
            // frequent and the kernels' handling of ties is exercised.
            if (kind == Values::TieHeavy)
                v = 0.5f * static_cast<float>(few(rng));  // 1.0, 1.5, ... 3.0
            else
                v = rank(rng);
            // The percentage is drawn only for the NaN kind, because && stops before it otherwise.
            // About 6 in 100 real genes become NaN; padding never does.
            if (kind == Values::WithNaN && percent(rng) < 6)
                v = std::numeric_limits<float>::quiet_NaN();
            // The row stride is m and not genes. The index is widened before the multiplication so
            // that it is not computed in 32 bits.
            x[static_cast<std::size_t>(s) * m + g] = v;
        }
    }
    return x;
}

// Rounds a gene count up to a multiple of the block edge. 13 genes with edge 8 give 16, and a
// count that already is a multiple, such as 16, stays as it is.
unsigned padTo(unsigned genes, unsigned edge)
{
    return static_cast<unsigned>(velmora::search::paddedCount(genes, edge));
}

// ------------------------------------------------------------ tspKernel

struct PairCase {
    // Without a constructor the fields are filled by position from kPairCases. The name goes into
    // the test name, so it must be unique and hold only letters, digits and underscores.
    const char* name;
    unsigned genes, n1, n2;
    Values values;
    // Must divide the padded gene count, which is a multiple of 16 here; otherwise m / edge would
    // drop cells at the border.
    unsigned edge;  // block edge of the launch
};

// Prints as its name, so that test names carry no bytes of it.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// Gene counts on, below and above a multiple of 16 give matrices with and without padding: 16
// stays 16, 13 becomes 16 and 17 becomes 32. Class sizes of 0 give empty blocks, so every mean
// over such a class has nothing to divide by.
const PairCase kPairCases[] = {
    {"random_13_genes", 13, 7, 5, Values::Random, 16},
    {"ties_40_genes", 40, 9, 6, Values::TieHeavy, 16},
    {"nan_17_genes", 17, 4, 3, Values::WithNaN, 16},
    {"exactly_one_block", 16, 3, 4, Values::Random, 16},
    {"second_class_empty", 20, 5, 0, Values::Random, 16},
    {"both_classes_empty", 8, 0, 0, Values::Random, 16},
    {"eight_by_eight_blocks", 21, 6, 6, Values::TieHeavy, 8},
};

// Each parameter pairs a case with a turn order, so every case runs twice on the same data.
class TspKernelTest : public ::testing::TestWithParam<std::tuple<PairCase, TurnOrder>> {};

TEST_P(TspKernelTest, DeviceSourceMatchesCpuTwinBitForBit)
{
    const PairCase& c = std::get<0>(GetParam());
    const TurnOrder order = std::get<1>(GetParam());
    // The seed depends on the case alone. Both turn orders therefore get identical inputs, and a
    // failure can be repeated.
    std::mt19937 rng(1000 + c.genes);
    const unsigned m = padTo(c.genes, 16);
    const auto x1 = Guarded<float>::of(stagedBlock(c.n1, c.genes, m, c.values, rng));
    const auto x2 = Guarded<float>::of(stagedBlock(c.n2, c.genes, m, c.values, rng));
    // Copies taken before the run. The kernel gets plain pointers to x1 and x2, so only this
    // comparison at the end shows a stray write into the inputs.
    const auto in1 = Guarded<float>::of(x1.cells()), in2 = Guarded<float>::of(x2.cells());
    // One thread per matrix cell. 21 genes give m = 32, and with edge 8 that is 4 x 4 blocks of 64
    // threads, or 1024 = 32 * 32.
    const LaunchShape shape = shapeOf(Dim3{m / c.edge, m / c.edge, 1}, Dim3{c.edge, c.edge, 1});

    const std::size_t cells = static_cast<std::size_t>(m) * m;
    // The two sides start from different fill values. A cell that neither run writes thus compares
    // as different, where equal fills would hide it.
    Guarded<float> pri(cells), sec(cells), priTwin(cells, kFillTwin), secTwin(cells, kFillTwin);
    Guarded<int> dir(cells), dirTwin(cells, kFillTwin);

    PairKernelArgs a{x1.data(), x2.data(), c.n1, c.n2, m, pri.data(), sec.data(), dir.data()};
    const LaunchReport r = velmora::emu::runTspKernel(shape, a, order);
    // Faults such as write conflicts or accesses outside an array are looked at first, since
    // results are worth little after one.
    ASSERT_TRUE(r.clean()) << r.summary();
    EXPECT_EQ(r.turns, cells);

    PairKernelArgs t{x1.data(), x2.data(), c.n1, c.n2, m, priTwin.data(), secTwin.data(),
                     dirTwin.data()};
    // The twin gets the same shape and the same inputs; only the output pointers differ between
    // the two argument blocks.
    velmora::cpu::tspKernel(shape, t);

    // Compared through their bits, which tells -0.0 from 0.0 and lets NaN equal the same NaN,
    // neither of which an ordinary float comparison does.
    EXPECT_TRUE(sameBits("primary", pri, priTwin, m));
    EXPECT_TRUE(sameBits("secondary", sec, secTwin, m));
    EXPECT_TRUE(sameBits("direction", dir, dirTwin, m));
    EXPECT_TRUE(sameBits("first block left as it was", x1, in1));
    EXPECT_TRUE(sameBits("second block left as it was", x2, in2));
}

// Joins the case name and the turn order. The case name alone would appear twice in the suite, and
// GoogleTest demands unique names.
std::string pairCaseName(const ::testing::TestParamInfo<std::tuple<PairCase, TurnOrder>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" +
           velmora::emu::toString(std::get<1>(info.param));
}

// Seven cases times two orders make 14 tests. A row added to kPairCases is picked up without any
// change here.
INSTANTIATE_TEST_SUITE_P(Emu, TspKernelTest,
                         ::testing::Combine(::testing::ValuesIn(kPairCases),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         pairCaseName);

// ------------------------------------------------------------ pairBandKernel, pairCandidatesKernel

struct BandCase {
    const char* name;
    unsigned genes, n1, n2;
    Values values;
    // The band covers matrix rows rowBegin to rowBegin + rows - 1, which must all lie below the
    // padded gene count m. Rows of padding genes are allowed.
    unsigned rowBegin, rows;  // the band
    unsigned keep;            // candidates per row
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

// The bands are chosen by where their edges fall. Rows 144 to 159 of the 160 padded rows lie
// beyond column 128, so they cross a chunk. In padding_rows_only 20 genes are padded to 32, so its
// rows 16 to 31 hold the real genes 16 to 19 and then padding. Rows 13 to 19 start and end off a
// multiple of 4.
const BandCase kBandCases[] = {
    {"whole_matrix_17_genes", 17, 6, 5, Values::Random, 0, 32, 3},
    {"ties_first_band", 150, 5, 4, Values::TieHeavy, 0, 16, 5},
    {"ties_band_across_a_chunk", 150, 5, 4, Values::TieHeavy, 144, 16, 19},
    {"nan_band", 30, 4, 3, Values::WithNaN, 16, 16, 4},
    {"padding_rows_only", 20, 3, 3, Values::Random, 16, 16, 2},
    // Tile rows that start off the 64-column grid, a last tile row of 16
    // rows, and classes of more than one chunk of 32 samples.
    {"tiles_off_the_grid_two_chunks", 200, 40, 33, Values::TieHeavy, 48, 80, 19},
    {"whole_matrix_of_tiles", 150, 7, 9, Values::Random, 0, 160, 6},
    {"first_class_empty", 40, 0, 5, Values::Random, 0, 48, 3},
    // Band rows that neither start nor end on a multiple of 4.
    {"rows_off_the_quads", 60, 5, 6, Values::Random, 13, 7, 4},
    // More candidates per row than one round of stores holds.
    {"keep_past_32", 150, 5, 4, Values::TieHeavy, 112, 32, 37},
};

// Cells of the band the kernel scores (j < i) must be equal; the others must
// hold each run's own fill, written by nobody. Then the others are set to 0.0
// in both, so the band can be read as a whole.
::testing::AssertionResult sameBand(Guarded<float>& band, Guarded<float>& twin, unsigned rowBegin,
                                    unsigned rows, unsigned m)
{
    // Walks the cells at and right of the diagonal. Row b of the band is matrix row rowBegin + b,
    // so its first such column is rowBegin + b: with rowBegin 16, row 3 is checked from column 19
    // on.
    for (unsigned b = 0; b < rows; ++b)
        for (unsigned j = rowBegin + b; j < m; ++j) {
            // The band stores only its own rows, so the offset uses b and not the matrix row.
            const std::size_t at = static_cast<std::size_t>(b) * m + j;
            if (velmora::emu::bitsOf(band[at]) != velmora::emu::kFillEmulated ||
                velmora::emu::bitsOf(twin[at]) != kFillTwin)
                return ::testing::AssertionFailure() << "cell (" << rowBegin + b << ", " << j
                                                     << ") on or above the diagonal was written";
            // The two fills differ on purpose and would fail the comparison below. Once shown to
            // be untouched, both cells get the same value. This is why the function takes both
            // bands as changeable references.
            band[at] = 0.0f;
            twin[at] = 0.0f;
        }
    return sameBits("band", band, twin, m);
}

class PairBandKernelTest : public ::testing::TestWithParam<std::tuple<BandCase, TurnOrder>> {};

// A band of scores, then its candidates from the band, with blocks of eight
// rows and of one: device source against the twins.
TEST_P(PairBandKernelTest, DeviceSourceMatchesCpuTwinBitForBit)
{
    const BandCase& c = std::get<0>(GetParam());
    const TurnOrder order = std::get<1>(GetParam());
    std::mt19937 rng(5000 + c.genes);
    const unsigned m = padTo(c.genes, 16);
    // Checks the case and not the kernel: a band reaching below the matrix would have no defined
    // rows to score.
    ASSERT_LE(c.rowBegin + c.rows, m);
    const auto x1 = Guarded<float>::of(stagedBlock(c.n1, c.genes, m, c.values, rng));
    const auto x2 = Guarded<float>::of(stagedBlock(c.n2, c.genes, m, c.values, rng));
    // The launch shape comes from the same function for both runs, and it needs rowBegin as well
    // as the row count because the tiles depend on where the band starts.
    const LaunchShape shape = velmora::pairgrid::bandShape(c.rowBegin, c.rows);
    const std::size_t cells = static_cast<std::size_t>(c.rows) * m;
    Guarded<float> band(cells), bandTwin(cells, kFillTwin);
    const LaunchReport r = velmora::emu::runPairBandKernel(
        shape,
        PairBandKernelArgs{x1.data(), x2.data(), c.n1, c.n2, m, c.rowBegin, c.rows, band.data()},
        order);
    ASSERT_TRUE(r.clean()) << r.summary();
    // Confirms that the shape launches as many blocks as the geometry counts tiles for this band,
    // so no tile is left out and none is launched twice.
    EXPECT_EQ(r.blocks, velmora::pairgrid::bandTiles(c.rowBegin, c.rows));
    // This twin returns a flag, and the candidates below are built from its band, so a refusal has
    // to end the test here.
    ASSERT_TRUE(velmora::cpu::pairBandKernel(
        shape, PairBandKernelArgs{x1.data(), x2.data(), c.n1, c.n2, m, c.rowBegin, c.rows,
                                  bandTwin.data()}));
    // The candidates below read the twin's band with its fill above the
    // diagonal: they must not look there.
    const auto input = Guarded<float>::of(bandTwin.cells());
    // Has to come after input was copied, because sameBand overwrites the fill above the diagonal
    // that the candidate kernels are meant to ignore.
    EXPECT_TRUE(sameBand(band, bandTwin, c.rowBegin, c.rows, m));

    // The same candidates are computed with two block shapes. Both are held against a twin run on
    // the same shape, so the way rows are grouped into blocks is tested too.
    for (const LaunchShape& rows :
         {velmora::pairgrid::candidatesShape(c.rows),
          shapeOf(Dim3{c.rows, 1, 1}, Dim3{velmora::pairgrid::kRowLanes, 1, 1})}) {
        // Both shapes share the checks below, and this adds the block width to any failure message
        // so that they can be told apart.
        SCOPED_TRACE("blocks of " + std::to_string(rows.block.x) + " threads");
        // Each band row owns keep slots in a row. A band of 16 rows with keep 19 has 304 slots,
        // all of which must be written even where a row has fewer candidates, as the differing
        // fills would show.
        const std::size_t slots = static_cast<std::size_t>(c.rows) * c.keep;
        Guarded<float> values(slots), valuesTwin(slots, kFillTwin);
        Guarded<unsigned> columns(slots), columnsTwin(slots, kFillTwin);
        // Emulated kernel and twin both read input, the twin's band, so a wrong score in the first
        // stage does not cause further failures here.
        const LaunchReport rc = velmora::emu::runPairCandidatesKernel(
            rows,
            PairCandidatesKernelArgs{input.data(), m, c.rowBegin, c.genes, c.keep, values.data(),
                                     columns.data()},
            order);
        ASSERT_TRUE(rc.clean()) << rc.summary();
        ASSERT_TRUE(velmora::cpu::pairCandidatesKernel(
            rows, PairCandidatesKernelArgs{input.data(), m, c.rowBegin, c.genes, c.keep,
                                           valuesTwin.data(), columnsTwin.data()}));
        // Scores and columns are compared separately. Equal scores with different columns mean
        // that ties were broken differently.
        EXPECT_TRUE(sameBits("candidate scores", values, valuesTwin, c.keep));
        EXPECT_TRUE(sameBits("candidate columns", columns, columnsTwin, c.keep));
    }
}

std::string bandCaseName(const ::testing::TestParamInfo<std::tuple<BandCase, TurnOrder>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" +
           velmora::emu::toString(std::get<1>(info.param));
}

// Ten bands in both orders, 20 tests in all.
INSTANTIATE_TEST_SUITE_P(Emu, PairBandKernelTest,
                         ::testing::Combine(::testing::ValuesIn(kBandCases),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         bandCaseName);

// ------------------------------------------------------------ pairTieBandKernel, pairTieCandidatesKernel

struct TieCase {
    const char* name;
    unsigned genes, n1, n2;
    Values values;
    // Rows may come in any order and may lie at or beyond the gene count, but must be below the
    // padded count m.
    std::vector<unsigned> rows;  // listed rows, padded to 16 with row 0
    unsigned keep;
};

void PrintTo(const TieCase& c, std::ostream* os) { *os << c.name; }

// In rows_without_cells no listed row has a pair to score: row 0 has no column before the
// diagonal, and rows 20 and 31 lie past the 20 genes. The second case lists rows on both sides of
// column 128.
const TieCase kTieCases[] = {
    {"random_rows_30_genes", 30, 6, 5, Values::Random, {29, 3, 17, 1}, 3},
    {"ties_rows_across_a_chunk", 150, 3, 2, Values::TieHeavy, {149, 140, 130, 129, 128, 64}, 19},
    {"nan_rows", 40, 4, 3, Values::WithNaN, {39, 20, 2}, 4},
    {"rows_without_cells", 20, 3, 3, Values::Random, {0, 20, 31}, 2},
};

class PairTieKernelTest : public ::testing::TestWithParam<std::tuple<TieCase, TurnOrder>> {};

// A tie band of the listed rows (thresholds 0.0, one of each row's own
// scores, and above every score, in turn), then its candidates: device
// source against the twins.
TEST_P(PairTieKernelTest, DeviceSourceMatchesCpuTwinBitForBit)
{
    const TieCase& c = std::get<0>(GetParam());
    const TurnOrder order = std::get<1>(GetParam());
    std::mt19937 rng(7000 + c.genes);
    const unsigned m = padTo(c.genes, 16);
    const auto x1 = Guarded<float>::of(stagedBlock(c.n1, c.genes, m, c.values, rng));
    const auto x2 = Guarded<float>::of(stagedBlock(c.n2, c.genes, m, c.values, rng));
    std::vector<unsigned> rows = c.rows;
    // The launch below uses 16 rows per block, so the list is filled up with row 0 to a multiple
    // of 16. Four listed rows become 16, twelve of them row 0.
    rows.resize(padTo(static_cast<unsigned>(rows.size()), 16), 0u);
    const unsigned count = static_cast<unsigned>(rows.size());
    std::vector<float> thresholds(count);
    // The thresholds cycle through three kinds so that neighbouring rows of one block differ: b =
    // 0 gives 0.0, b = 1 gives 0.25, b = 2 gives 2.0, and b = 4 gives 0.25 * 4 = 1.0.
    for (unsigned b = 0; b < count; ++b)
        thresholds[b] = b % 3 == 0 ? 0.0f : b % 3 == 1 ? 0.25f * static_cast<float>(b % 5) : 2.0f;
    const auto dRows = Guarded<unsigned>::of(rows);
    const auto dThresholds = Guarded<float>::of(thresholds);
    // Listed rows run along x and columns along y. With 30 genes, m is 32 and 16 rows need 1 x 2
    // blocks of 256 threads, one thread for each of the 16 * 32 = 512 cells.
    const LaunchShape shape = shapeOf(Dim3{count / 16, m / 16, 1}, Dim3{16, 16, 1});
    const std::size_t cells = static_cast<std::size_t>(count) * m;
    Guarded<float> pri(cells), sec(cells), priTwin(cells, kFillTwin), secTwin(cells, kFillTwin);
    const LaunchReport r = velmora::emu::runPairTieBandKernel(
        shape,
        PairTieBandKernelArgs{x1.data(), x2.data(), c.n1, c.n2, m, dRows.data(), dThresholds.data(),
                              c.genes, pri.data(), sec.data()},
        order);
    ASSERT_TRUE(r.clean()) << r.summary();
    // Every cell of the band has a thread of its own, including cells of rows that have nothing to
    // score.
    EXPECT_EQ(r.turns, cells);
    velmora::cpu::pairTieBandKernel(
        shape, PairTieBandKernelArgs{x1.data(), x2.data(), c.n1, c.n2, m, dRows.data(),
                                     dThresholds.data(), c.genes, priTwin.data(), secTwin.data()});
    // In contrast to the plain band, the whole rectangle is compared. The fills differ, so both
    // runs have to write each cell, also at and above the diagonal.
    EXPECT_TRUE(sameBits("tie band primary", pri, priTwin, m));
    EXPECT_TRUE(sameBits("tie band secondary", sec, secTwin, m));

    // One block of 128 threads for each listed row, whatever the row's length, so rows longer than
    // 128 columns need more than one pass.
    const LaunchShape perRow = shapeOf(Dim3{count, 1, 1}, Dim3{128, 1, 1});
    const std::size_t slots = static_cast<std::size_t>(count) * c.keep;
    Guarded<float> values(slots), valuesTwin(slots, kFillTwin);
    Guarded<float> seconds(slots), secondsTwin(slots, kFillTwin);
    Guarded<unsigned> columns(slots), columnsTwin(slots, kFillTwin);
    // Both sides read the twin's two matrices as input, which keeps a mismatch in the tie band
    // from spreading into the candidate checks.
    const LaunchReport rc = velmora::emu::runPairTieCandidatesKernel(
        perRow,
        PairTieCandidatesKernelArgs{priTwin.data(), secTwin.data(), m, c.keep, values.data(),
                                    seconds.data(), columns.data()},
        order);
    ASSERT_TRUE(rc.clean()) << rc.summary();
    velmora::cpu::pairTieCandidatesKernel(
        perRow,
        PairTieCandidatesKernelArgs{priTwin.data(), secTwin.data(), m, c.keep, valuesTwin.data(),
                                    secondsTwin.data(), columnsTwin.data()});
    // A candidate consists of three parts in matching slots: score, secondary score and column.
    // All three must agree.
    EXPECT_TRUE(sameBits("tie candidate scores", values, valuesTwin, c.keep));
    EXPECT_TRUE(sameBits("tie candidate secondary scores", seconds, secondsTwin, c.keep));
    EXPECT_TRUE(sameBits("tie candidate columns", columns, columnsTwin, c.keep));
}

std::string tieCaseName(const ::testing::TestParamInfo<std::tuple<TieCase, TurnOrder>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" +
           velmora::emu::toString(std::get<1>(info.param));
}

// Four cases in both orders, eight tests.
INSTANTIATE_TEST_SUITE_P(Emu, PairTieKernelTest,
                         ::testing::Combine(::testing::ValuesIn(kTieCases),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         tieCaseName);

using PairCandidatesCraftedRows = BothOrders;

// Rows of crafted scores, where each of a row's 16 lanes reads eight columns
// of every chunk of 128 (columns 0-7 for lane 0, 64-71 for lane 1, 32-39 for
// lane 2, ...): equal best scores in tree order, the best cells all in one
// lane's columns (so that it runs out of the cells it holds and reads its
// columns again), more equal scores than kept, no positive score, -0.0, NaN
// and infinity.
TEST_P(PairCandidatesCraftedRows, DeviceSourceMatchesCpuTwinBitForBit)
{
    // The band covers matrix rows 380 to 387 of a matrix padded to 400. Only rows 380 to 385
    // belong to one of the 386 genes, and row b may use just the columns before 380 + b.
    const unsigned m = 400, rows = 8, genes = 386, rowBegin = 380, keep = 19;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.25 is the background of every row. It is positive, so a row with few crafted scores still
    // has more than enough candidates to fill its 19 slots.
    std::vector<float> band(static_cast<std::size_t>(rows) * m, 0.25f);
    auto at = [&](unsigned b, unsigned j) -> float& { return band[std::size_t(b) * m + j]; };
    // Row 0: all equal. Row 1: the best in lane 0's columns of three chunks.
    for (unsigned j : {0u, 1u, 2u, 3u, 128u, 130u, 131u, 256u, 259u}) at(1, j) = 0.75f;
    // Another cell in lane 0's columns, below the 0.75 cells but above the background, so the lane
    // has to give up ten cells before any other lane's turn comes.
    at(1, 129) = 0.5f;
    // Row 2: lane 0 holds the best 7, lane 10 (columns 40-47) the next.
    for (unsigned j : {0u, 1u, 2u, 3u, 128u, 129u, 130u}) at(2, j) = 1.0f - 0.01f * (j % 7);
    // Columns 40 to 43 all get 0.5, below lane 0's seven cells (0.96 to 1.0) and above the
    // background, so they must fill slots 7 to 10 of the row.
    for (unsigned j = 0; j < 4; ++j) at(2, 40 + j) = 0.5f;
    // Row 3: nothing positive.
    for (unsigned j = 0; j < m; ++j) at(3, j) = j % 3 == 0 ? -0.0f : (j % 3 == 1 ? 0.0f : -1.0f);
    // Row 4: NaN, infinity, and a few positive scores.
    for (unsigned j = 0; j < m; j += 2) at(4, j) = nan;
    // Set after the loop on purpose. Column 300 is even and was just made NaN, while column 17 is
    // odd and only replaces the background.
    at(4, 17) = inf;
    at(4, 300) = inf;
    at(4, 301) = 0.125f;
    // Scores from 0 to 1.25 in steps of 0.125, repeating every 11 columns. The best value stands
    // at columns 8, 19, 30 and so on, 35 times before column 385, so more cells tie for the top
    // than the 19 that can be kept.
    for (unsigned j = 0; j < m; ++j) at(5, j) = static_cast<float>((j * 37) % 11) / 8.0f;
    // Rows 6 and 7 (matrix rows 386 and 387) are past the genes: empty.
    const auto input = Guarded<float>::of(band);
    const std::size_t slots = static_cast<std::size_t>(rows) * keep;
    Guarded<float> values(slots), valuesTwin(slots, kFillTwin);
    Guarded<unsigned> columns(slots), columnsTwin(slots, kFillTwin);
    // The eight rows are launched in the shape the geometry code gives for them, and the twin gets
    // the same one.
    const LaunchShape shape = velmora::pairgrid::candidatesShape(rows);
    const LaunchReport r = velmora::emu::runPairCandidatesKernel(
        shape,
        PairCandidatesKernelArgs{input.data(), m, rowBegin, genes, keep, values.data(),
                                 columns.data()},
        GetParam());
    ASSERT_TRUE(r.clean()) << r.summary();
    ASSERT_TRUE(velmora::cpu::pairCandidatesKernel(
        shape, PairCandidatesKernelArgs{input.data(), m, rowBegin, genes, keep, valuesTwin.data(),
                                        columnsTwin.data()}));
    EXPECT_TRUE(sameBits("candidate scores", values, valuesTwin, keep));
    EXPECT_TRUE(sameBits("candidate columns", columns, columnsTwin, keep));
    // Row 2 really does hold lane 0's seven cells first.
    EXPECT_EQ(columnsTwin[2 * keep + 6], 130u);
    // Lane 0's cells are 1.0, 0.99, 0.98 twice, 0.97 twice and 0.96, the last at column 130
    // because 130 % 7 is 4. That fills slots 0 to 6, so slot 7 must be the first of the 0.5 cells.
    // This checks the crafted data itself, which agreement between the two runs would not.
    EXPECT_EQ(columnsTwin[2 * keep + 7], 40u);
}

INSTANTIATE_TEST_SUITE_P(Emu, PairCandidatesCraftedRows,
                         ::testing::Values(TurnOrder::Ascending, TurnOrder::Descending), orderName);

// ------------------------------------------------------------ tstKernel

struct TripletCase {
    const char* name;
    unsigned genes, n1, n2;
    Values values;
    // Each entry is one launch over the whole matrix with that third gene fixed. Entries may lie
    // in the padding but must stay below the padded count m.
    std::vector<unsigned> thirdGenes;
};

void PrintTo(const TripletCase& c, std::ostream* os) { *os << c.name; }

// Padding here goes to multiples of 8: 13 genes become 16, 21 become 24 and 10 become 16. For the
// second case the third gene 22 is therefore m - 2.
const TripletCase kTripletCases[] = {
    // k = 0, a middle gene, the last real genes (padding rows still score),
    // and m - 2, m - 1 (the whole matrix 0.0).
    {"random_13_genes", 13, 6, 5, Values::Random, {0, 5, 11, 12, 14, 15}},
    {"ties_21_genes", 21, 7, 9, Values::TieHeavy, {0, 3, 19, 22}},
    {"nan_10_genes", 10, 5, 4, Values::WithNaN, {0, 4}},
    {"exactly_two_blocks", 16, 3, 3, Values::TieHeavy, {1, 7}},
    {"first_class_empty", 11, 0, 4, Values::Random, {0, 6}},
};

class TstKernelTest : public ::testing::TestWithParam<std::tuple<TripletCase, TurnOrder>> {};

TEST_P(TstKernelTest, DeviceSourceMatchesCpuTwinBitForBit)
{
    const TripletCase& c = std::get<0>(GetParam());
    const TurnOrder order = std::get<1>(GetParam());
    std::mt19937 rng(2000 + c.genes);
    // Padded to 8 and not to 16 as in the pair tests, because the blocks below are 8 x 8.
    const unsigned m = padTo(c.genes, 8);
    const auto x1 = Guarded<float>::of(stagedBlock(c.n1, c.genes, m, c.values, rng));
    const auto x2 = Guarded<float>::of(stagedBlock(c.n2, c.genes, m, c.values, rng));
    // One thread per (row, column) cell for a single third gene. With m = 16 that is 2 x 2 blocks
    // of 64 threads, 256 in all.
    const LaunchShape shape = shapeOf(Dim3{m / 8, m / 8, 1}, Dim3{8, 8, 1});
    const std::size_t cells = static_cast<std::size_t>(m) * m;

    for (unsigned k : c.thirdGenes) {
        SCOPED_TRACE("k = " + std::to_string(k));
        // New buffers for each third gene, so that scores of the one before cannot stand in for
        // cells this launch fails to write.
        Guarded<float> scores(cells), scoresTwin(cells, kFillTwin);
        TripletKernelArgs a{x1.data(), x2.data(), c.n1, c.n2, m, k, scores.data()};
        const LaunchReport r = velmora::emu::runTstKernel(shape, a, order);
        ASSERT_TRUE(r.clean()) << r.summary();
        // The whole square is launched for each third gene, so every cell has its own thread even
        // when its score is bound to be 0.0.
        EXPECT_EQ(r.turns, cells);

        TripletKernelArgs t{x1.data(), x2.data(), c.n1, c.n2, m, k, scoresTwin.data()};
        velmora::cpu::tstKernel(shape, t);
        EXPECT_TRUE(sameBits("triplet scores", scores, scoresTwin, m));
    }
}

std::string tripletCaseName(
    const ::testing::TestParamInfo<std::tuple<TripletCase, TurnOrder>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" +
           velmora::emu::toString(std::get<1>(info.param));
}

// Five cases in both orders, ten tests, each running through all of its third genes.
INSTANTIATE_TEST_SUITE_P(Emu, TstKernelTest,
                         ::testing::Combine(::testing::ValuesIn(kTripletCases),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         tripletCaseName);

// ------------------------------------------------------------ triplet masks and candidates

struct TripletTileCase {
    const char* name;
    unsigned genes, n1, n2;
    Values values;
    // The third genes as a start, a step and a count: 2, 3, 3 stands for the genes 2, 5 and 8, all
    // of which must be below genes.
    unsigned kFirst, kStride, kCount;
    unsigned keep;
    // Needs at least one sample in the first class and two in the second, since the test flattens
    // sample 0 of the one and sample 1 of the other.
    bool allEqualSample;  // one sample of each class with a single value
};

void PrintTo(const TripletTileCase& c, std::ostream* os) { *os << c.name; }

// Classes of 1, 63, 64, 65 and 200 samples; partial groups of 8 slots;
// strides of the split over ranks; a NaN sums every cell in sample order.
const TripletTileCase kTripletTileCases[] = {
    {"random_one_sample", 12, 1, 1, Values::Random, 0, 1, 10, 5, false},
    {"ties_63_65", 11, 63, 65, Values::TieHeavy, 0, 1, 9, 5, true},
    {"random_64_3_stride_2", 13, 64, 3, Values::Random, 1, 2, 5, 5, true},
    {"ties_200_2_keep_8", 9, 200, 2, Values::TieHeavy, 2, 3, 3, 8, false},
    {"nan_keep_1", 10, 5, 4, Values::WithNaN, 0, 1, 8, 1, false},
};

class TripletTileTest : public ::testing::TestWithParam<std::tuple<TripletTileCase, TurnOrder>> {};

// The masks of the tile's third genes, then the candidates of every row above
// the first: device source against the twins.
TEST_P(TripletTileTest, DeviceSourceMatchesCpuTwinBitForBit)
{
    const TripletTileCase& c = std::get<0>(GetParam());
    const TurnOrder order = std::get<1>(GetParam());
    std::mt19937 rng(7000 + c.genes + c.n1);
    const unsigned m = padTo(c.genes, 8);
    // Both blocks come from one generator, so the order of these two lines is part of the data:
    // swapping them changes every case.
    auto b1 = stagedBlock(c.n1, c.genes, m, c.values, rng);
    auto b2 = stagedBlock(c.n2, c.genes, m, c.values, rng);
    // A sample whose genes are all equal has no gene below another, so it counts for the equal
    // masks alone. It is placed as sample 0 in class 1 and sample 1 in class 2, and only the real
    // genes are set, so the padding stays 0.0.
    if (c.allEqualSample) {
        std::fill(b1.begin(), b1.begin() + c.genes, 2.0f);
        std::fill(b2.begin() + m, b2.begin() + m + c.genes, 2.0f);
    }
    const auto x1 = Guarded<float>::of(b1);
    const auto x2 = Guarded<float>::of(b2);
    // One bit per sample in words of 64, rounded up: 1, 63 and 64 samples need one word, 65 need
    // two and 200 need four.
    const unsigned w1 = (c.n1 + 63) / 64, w2 = (c.n2 + 63) / 64;
    // For each third gene and each gene, the words of class 1 and class 2. The case ties_63_65 has
    // 9 * 11 * (1 + 2) = 297 words.
    const std::size_t words = std::size_t(c.kCount) * c.genes * (w1 + w2);
    // The buffers count 32-bit cells while the masks are 64-bit words, hence twice the number of
    // words.
    Guarded<unsigned> less(2 * words), equal(2 * words);
    Guarded<unsigned> lessTwin(2 * words, kFillTwin), equalTwin(2 * words, kFillTwin);
    // Hands the same memory to the kernels as 64-bit words, two cells to a word, so that filling
    // and comparing can stay with unsigned cells.
    auto wordsOf = [](Guarded<unsigned>& g) {
        return reinterpret_cast<unsigned long long*>(g.data());
    };
    // Along x, blocks of 128 threads enough for all words of one third gene, rounded up; along y,
    // one row of blocks per third gene. With 11 genes and 3 words each, 33 words fit into a single
    // block.
    const LaunchShape maskShape =
        shapeOf(Dim3{unsigned((c.genes * (w1 + w2) + 127) / 128), c.kCount, 1}, Dim3{128, 1, 1});
    const LaunchReport rm = velmora::emu::runTripletMaskKernel(
        maskShape,
        TripletMaskKernelArgs{x1.data(), x2.data(), c.n1, c.n2, m, c.genes, c.kFirst, c.kStride,
                              c.kCount, w1, w2, wordsOf(less), wordsOf(equal)},
        order);
    ASSERT_TRUE(rm.clean()) << rm.summary();
    ASSERT_TRUE(velmora::cpu::tripletMaskKernel(
        maskShape,
        TripletMaskKernelArgs{x1.data(), x2.data(), c.n1, c.n2, m, c.genes, c.kFirst, c.kStride,
                              c.kCount, w1, w2, wordsOf(lessTwin), wordsOf(equalTwin)}));
    // Both masks are compared before they are used, so a fault in them shows here and not as a
    // puzzling candidate later.
    EXPECT_TRUE(sameBits("less masks", less, lessTwin, 2 * (w1 + w2)));
    EXPECT_TRUE(sameBits("equal masks", equal, equalTwin, 2 * (w1 + w2)));

    const unsigned rowBegin = c.kFirst + 2;
    // Unsigned, so a case needs more than kFirst + 2 genes or the count would wrap round. With 9
    // genes and kFirst 2 the rows are 4 to 8, five of them.
    const unsigned rows = c.genes - rowBegin;
    const unsigned perBlock = velmora::cell::kTripletSlotsPerBlock;
    // One column of blocks per matrix row, and along y as many as are needed to hold all third
    // genes in groups of perBlock. The rounding up keeps a last group that is not full.
    const LaunchShape shape =
        shapeOf(Dim3{rows, (c.kCount + perBlock - 1) / perBlock, 1}, Dim3{128, 1, 1});
    // Each pair of third gene and row owns keep slots: 3 * 5 * 8 = 120 for ties_200_2_keep_8.
    const std::size_t slots = std::size_t(c.kCount) * rows * c.keep;
    Guarded<float> values(slots), valuesTwin(slots, kFillTwin);
    Guarded<unsigned> columns(slots), columnsTwin(slots, kFillTwin);
    // Builds the long argument block once for both runs, so they can differ only in the output
    // buffers. Both read the twin's masks. The flag after keep is 1 only for data with NaN, so a
    // new kind of values containing NaN would have to set it as well.
    auto args = [&](Guarded<float>& v, Guarded<unsigned>& col) {
        return TripletCandidatesKernelArgs{x1.data(),
                                           x2.data(),
                                           c.n1,
                                           c.n2,
                                           m,
                                           c.genes,
                                           c.kFirst,
                                           c.kStride,
                                           c.kCount,
                                           w1,
                                           w2,
                                           wordsOf(lessTwin),
                                           wordsOf(equalTwin),
                                           rowBegin,
                                           c.keep,
                                           c.values == Values::WithNaN ? 1u : 0u,
                                           v.data(),
                                           col.data()};
    };
    const LaunchReport rc =
        velmora::emu::runTripletCandidatesKernel(shape, args(values, columns), order);
    ASSERT_TRUE(rc.clean()) << rc.summary();
    ASSERT_TRUE(velmora::cpu::tripletCandidatesKernel(shape, args(valuesTwin, columnsTwin)));
    // Each third gene's candidate list must agree slot for slot, including the slots left over
    // when a row has fewer than keep candidates.
    EXPECT_TRUE(sameBits("candidate scores", values, valuesTwin, c.keep));
    EXPECT_TRUE(sameBits("candidate columns", columns, columnsTwin, c.keep));
}

std::string tripletTileCaseName(
    const ::testing::TestParamInfo<std::tuple<TripletTileCase, TurnOrder>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" +
           velmora::emu::toString(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Emu, TripletTileTest,
                         ::testing::Combine(::testing::ValuesIn(kTripletTileCases),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         tripletTileCaseName);

// ------------------------------------------------------------ maxKernel

enum class Scores { Random, FewLevels, ZeroRows, WithNaN, EqualAcrossChunks };

struct MaxCase {
    const char* name;
    // The stride n is the length of a row in memory. The multiplier m is passed on separately and
    // may be smaller, as in the square case with 48 against 40, so the two must not be exchanged.
    unsigned rows, n, m;  // rows searched (blocks), row stride, index multiplier
    Scores scores;
    std::vector<unsigned> maskedRows;
    // The NaN goes into the mask of the last row, on top of the rows listed in maskedRows.
    bool nanMask;  // one more row masked by NaN
};

void PrintTo(const MaxCase& c, std::ostream* os) { *os << c.name; }

// Rows of 130, 200, 256 and 300 cells are longer than the 128 threads of a block, so each thread
// has to read more than one cell; 48 and 3 leave threads with nothing to read. In empty_rows every
// row has length 0 and only the start values remain.
const MaxCase kMaxCases[] = {
    // A square matrix of a selection step: padded 48, real 40, masked rows.
    {"square_48_random", 48, 48, 40, Scores::Random, {3, 17, 40, 47}, false},
    {"square_48_few_levels", 48, 48, 40, Scores::FewLevels, {0, 9}, true},
    {"rows_of_300_random", 5, 300, 290, Scores::Random, {2}, false},
    {"rows_of_300_few_levels", 6, 300, 300, Scores::FewLevels, {}, false},
    {"equal_maximum_in_two_chunks", 4, 200, 190, Scores::EqualAcrossChunks, {}, false},
    {"rows_of_256_with_nan", 4, 256, 250, Scores::WithNaN, {}, true},
    {"zero_rows", 7, 130, 129, Scores::ZeroRows, {5}, false},
    {"row_2_7_7", 1, 3, 3, Scores::FewLevels, {}, false},
    {"empty_rows", 3, 0, 0, Scores::Random, {1}, false},
};

std::vector<float> scoreMatrix(const MaxCase& c, std::mt19937& rng)
{
    std::vector<float> x(static_cast<std::size_t>(c.rows) * c.n, 0.0f);
    std::uniform_real_distribution<float> score(0.0f, 1.0f);
    std::uniform_int_distribution<int> level(0, 3);
    std::uniform_int_distribution<int> percent(0, 99);
    for (std::size_t at = 0; at < x.size(); ++at) {
        switch (c.scores) {
            case Scores::Random: x[at] = score(rng); break;
            case Scores::FewLevels: x[at] = 0.25f * static_cast<float>(level(rng)); break;
            // Rows 0, 2, 4 and 6 are all zero and the odd rows are random. The division by n is
            // reached only when x has cells, so a row length of 0 does no harm.
            case Scores::ZeroRows: x[at] = (at / c.n) % 2 == 0 ? 0.0f : score(rng); break;
            case Scores::WithNaN:
                x[at] = percent(rng) < 10 ? std::numeric_limits<float>::quiet_NaN() : score(rng);
                break;
            // Halved so that every background score stays at or below 0.5 and the 0.75 planted
            // below is the maximum for certain.
            case Scores::EqualAcrossChunks: x[at] = 0.5f * score(rng); break;
        }
    }
    if (c.scores == Scores::EqualAcrossChunks) {
        // The same maximum in the first chunk and in a later one.
        for (unsigned b = 0; b < c.rows; ++b) {
            // Row b holds its maximum at columns 5 + b and 140 + b, on either side of column 128.
            // For row 3 these are columns 8 and 143, so the two are found in different passes over
            // the row.
            x[static_cast<std::size_t>(b) * c.n + 5 + b] = 0.75f;
            x[static_cast<std::size_t>(b) * c.n + 140 + b] = 0.75f;
        }
    }
    // The one case with a result that can be checked by hand: 7 stands at columns 1 and 2, and the
    // test expects index 2.
    if (c.rows == 1 && c.n == 3) x = {2.0f, 7.0f, 7.0f};
    return x;
}

class MaxKernelTest : public ::testing::TestWithParam<std::tuple<MaxCase, TurnOrder>> {};

// One selection step's two searches: the row maxima over the matrix, then the
// maximum of the row maxima in a single block with the zero scalar as mask.
TEST_P(MaxKernelTest, DeviceSourceMatchesCpuTwinBitForBit)
{
    const MaxCase& c = std::get<0>(GetParam());
    const TurnOrder order = std::get<1>(GetParam());
    std::mt19937 rng(3000 + c.rows * 7 + c.n);
    const auto matrix = Guarded<float>::of(scoreMatrix(c, rng));
    // Copied because the kernel gets a plain pointer to the matrix, so a write into it would go
    // unnoticed without this.
    const std::vector<float> matrixBefore = matrix.cells();
    std::vector<float> maskCells(c.rows, 0.0f);
    // A non-zero entry takes its row out of the search: the row then reports 0.0 however large its
    // scores are.
    for (unsigned b : c.maskedRows) maskCells[b] = 1.0f;
    // NaN differs from 0.0 in a comparison, so it masks a row just as 1.0 does.
    if (c.nanMask) maskCells[c.rows - 1] = std::numeric_limits<float>::quiet_NaN();
    const auto mask = Guarded<float>::of(maskCells);

    // One block per row, so block b writes entry b of maxima and indices and looks at entry b of
    // the mask.
    const LaunchShape rowsShape = shapeOf(Dim3{c.rows, 1, 1}, Dim3{128, 1, 1});
    Guarded<float> maxima(c.rows), maximaTwin(c.rows, kFillTwin);
    Guarded<unsigned> indices(c.rows), indicesTwin(c.rows, kFillTwin);

    MaxKernelArgs a{matrix.data(), c.n, c.m, maxima.data(), indices.data(), mask.data()};
    const LaunchReport r = velmora::emu::runMaxKernel(rowsShape, a, order);
    ASSERT_TRUE(r.clean()) << r.summary();
    MaxKernelArgs t{matrix.data(), c.n, c.m, maximaTwin.data(), indicesTwin.data(), mask.data()};
    velmora::cpu::maxKernel(rowsShape, t);
    EXPECT_TRUE(sameBits("row maxima", maxima, maximaTwin));
    EXPECT_TRUE(sameBits("row indices", indices, indicesTwin));
    EXPECT_TRUE(sameBits("matrix left as it was", matrix, Guarded<float>::of(matrixBefore)));
    EXPECT_TRUE(sameBits("mask left as it was", mask, Guarded<float>::of(maskCells)));

    // Ties the result to known numbers, since two runs that agree could both choose the wrong one
    // of two equal maxima.
    if (c.rows == 1 && c.n == 3) {
        EXPECT_EQ(maxima[0], 7.0f);
        EXPECT_EQ(indices[0], 2u);
    }
    if (c.n == 0) {
        for (unsigned b = 0; b < c.rows; ++b) {
            // With nothing to search, an unmasked row keeps the start value of the maximum and a
            // masked one gives 0.0. Both report index 0.
            const bool masked = maskCells[b] != 0.0f;
            EXPECT_EQ(maxima[b], masked ? 0.0f : velmora::cell::kMaxStart) << "row " << b;
            EXPECT_EQ(indices[b], 0u) << "row " << b;
        }
    }

    // The second search runs over the row maxima (the twin's, which the
    // emulated run has just been shown to match).
    const auto zero = Guarded<float>::of({0.0f});
    // A single block has only one mask entry to look at, so one zero is enough for it, however
    // many row maxima it searches.
    const LaunchShape oneBlock = shapeOf(Dim3{1, 1, 1}, Dim3{128, 1, 1});
    Guarded<float> best(1), bestTwin(1, kFillTwin);
    Guarded<unsigned> bestRow(1), bestRowTwin(1, kFillTwin);
    // The row maxima are now the matrix: one row of c.rows cells. The index found in it is the
    // number of the winning row.
    MaxKernelArgs a2{maximaTwin.data(), c.rows, c.m, best.data(), bestRow.data(), zero.data()};
    const LaunchReport r2 = velmora::emu::runMaxKernel(oneBlock, a2, order);
    ASSERT_TRUE(r2.clean()) << r2.summary();
    MaxKernelArgs t2{maximaTwin.data(), c.rows, c.m, bestTwin.data(), bestRowTwin.data(),
                     zero.data()};
    velmora::cpu::maxKernel(oneBlock, t2);
    EXPECT_TRUE(sameBits("overall maximum", best, bestTwin));
    EXPECT_TRUE(sameBits("winning row", bestRow, bestRowTwin));
}

// Each case name occurs once per turn order, and the suffix keeps the two tests apart.
std::string maxCaseName(const ::testing::TestParamInfo<std::tuple<MaxCase, TurnOrder>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" +
           velmora::emu::toString(std::get<1>(info.param));
}

// Nine cases in both orders, 18 tests.
INSTANTIATE_TEST_SUITE_P(Emu, MaxKernelTest,
                         ::testing::Combine(::testing::ValuesIn(kMaxCases),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         maxCaseName);

// ------------------------------------------------------------ clearKernel

struct ClearCase {
    const char* name;
    // The matrix is n x n. The kernel clears column a and row b and sets mask entry b, so a must
    // be a column of the matrix unless it is empty.
    unsigned n, a, b;
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

// One block of 128 threads clears lines of 3 to 300 cells, so a line takes one to three passes,
// and the corner case clears the last row and column. The empty matrix has no cells, but its mask
// entry must still be set.
const ClearCase kClearCases[] = {
    {"three_by_three", 3, 0, 2},   {"padded_48", 48, 7, 30},  {"two_chunks", 200, 150, 3},
    {"three_chunks_corner", 300, 299, 299}, {"exactly_one_chunk", 128, 0, 127},
    {"empty_matrix", 0, 0, 2},
};

class ClearKernelTest : public ::testing::TestWithParam<std::tuple<ClearCase, TurnOrder>> {};

TEST_P(ClearKernelTest, DeviceSourceMatchesCpuTwinBitForBit)
{
    const ClearCase& c = std::get<0>(GetParam());
    const TurnOrder order = std::get<1>(GetParam());
    std::mt19937 rng(4000 + c.n);
    // The scores start at 0.125, so no cell is 0.0 beforehand and a cleared cell can be told from
    // one left alone.
    std::uniform_real_distribution<float> score(0.125f, 1.0f);
    std::vector<float> cells(static_cast<std::size_t>(c.n) * c.n);
    for (float& v : cells) v = score(rng);
    // The mask must reach entry b even when the matrix has no row b: for n = 0 and b = 2 it gets
    // three entries.
    const unsigned maskRows = c.n > c.b ? c.n : c.b + 1;
    const std::vector<float> maskCells(maskRows, 0.0f);

    // The kernel works in place, so here both sides start from the same contents and not from
    // different fills. Cells that were wrongly left alone are found by the loops at the end.
    auto matrix = Guarded<float>::of(cells), matrixTwin = Guarded<float>::of(cells);
    auto mask = Guarded<float>::of(maskCells), maskTwin = Guarded<float>::of(maskCells);
    // The shape is the same for every n; longer lines are covered by the threads taking further
    // chunks.
    const LaunchShape shape = shapeOf(Dim3{1, 1, 1}, Dim3{128, 1, 1});

    ClearKernelArgs a{matrix.data(), c.n, c.a, c.b, mask.data()};
    const LaunchReport r = velmora::emu::runClearKernel(shape, a, order);
    ASSERT_TRUE(r.clean()) << r.summary();
    ClearKernelArgs t{matrixTwin.data(), c.n, c.a, c.b, maskTwin.data()};
    velmora::cpu::clearKernel(shape, t);
    EXPECT_TRUE(sameBits("matrix", matrix, matrixTwin, c.n));
    EXPECT_TRUE(sameBits("mask", mask, maskTwin));

    // The kernel changes exactly row b, column a and mask entry b.
    for (unsigned row = 0; row < c.n; ++row)
        for (unsigned col = 0; col < c.n; ++col) {
            const std::size_t at = static_cast<std::size_t>(row) * c.n + col;
            // cells still holds the scores from before the run. For n = 3, a = 0 and b = 2 the
            // zeros are column 0 and row 2, five cells with one shared corner, and the other four
            // must be unchanged.
            const float want = (row == c.b || col == c.a) ? 0.0f : cells[at];
            ASSERT_EQ(matrix[at], want) << "cell (" << row << ", " << col << ")";
        }
    // Runs over the mask and not over n, so the entry of the empty matrix is checked as well:
    // entry 2 is 1.0, and entries 0 and 1 stay 0.0.
    for (unsigned row = 0; row < maskRows; ++row)
        EXPECT_EQ(mask[row], row == c.b ? 1.0f : 0.0f) << "mask " << row;
}

std::string clearCaseName(const ::testing::TestParamInfo<std::tuple<ClearCase, TurnOrder>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" +
           velmora::emu::toString(std::get<1>(info.param));
}

// Six cases in both orders, 12 tests.
INSTANTIATE_TEST_SUITE_P(Emu, ClearKernelTest,
                         ::testing::Combine(::testing::ValuesIn(kClearCases),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         clearCaseName);

}  // namespace
