// How a CPU twin runs a launch: on which threads and with which instruction
// set, and the helpers the twins share for it.
#pragma once

#include "common/ThreadPool.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define VELMORA_X86 1
#include <immintrin.h>
// Functions built for AVX2 (and nothing more: no FMA, so no contraction even
// if the flags allowed it). Only called after avx2Supported() said yes.
#define VELMORA_AVX2 __attribute__((target("avx2")))
// Functions built for AVX-512 with its integer extensions (byte and word
// lanes, vector popcounts), again without FMA. Only called after
// avx512Supported() said yes.
#define VELMORA_AVX512 \
    __attribute__((target("avx2,popcnt,avx512f,avx512bw,avx512vl,avx512dq,avx512vpopcntdq")))
#else
#define VELMORA_X86 0
#endif

namespace velmora {
namespace cpu {

/// Instruction set of the twins: plain C++ that runs on any x86-64, AVX2, or
/// AVX-512 (F, BW, VL, DQ and VPOPCNTDQ). Twins without an AVX-512 path run
/// their AVX2 path when asked for AVX-512.
enum class Isa { Portable, Avx2, Avx512 };

/// True when this CPU can run the AVX2 twins.
bool avx2Supported();
/// True when this CPU (and its operating system) can run the AVX-512 twins.
bool avx512Supported();
/// The widest of the three the CPU has.
Isa bestIsa();
const char* isaName(Isa isa);

/// How a launch runs: on which threads (none = the calling thread only) and
/// with which instruction set. Asking for an instruction set the CPU does not
/// have falls back to the widest one it has.
struct KernelExec {
    ThreadPool* pool = nullptr;
    Isa isa = bestIsa();
};

namespace detail {

/// The ISA a launch of a twin without an AVX-512 path runs with: AVX2 or
/// the portable path.
inline Isa effectiveIsa(const KernelExec& exec)
{
    return exec.isa != Isa::Portable && avx2Supported() ? Isa::Avx2 : Isa::Portable;
}

/// The ISA a launch of a twin with an AVX-512 path runs with.
inline Isa effectiveWideIsa(const KernelExec& exec)
{
    return exec.isa == Isa::Avx512 && avx512Supported() ? Isa::Avx512 : effectiveIsa(exec);
}

/// Runs body(unit, worker) over [0, units) on the pool when there is one and
/// the launch is big enough to pay for waking it, else on this thread.
/// `work` counts elementary steps (about a nanosecond each on one thread);
/// each thread taking part gets at least about ten microseconds of it (waking
/// a pooled worker costs a few).
template <class Body>
void forEachUnit(const KernelExec& exec, std::size_t units, double work, Body&& body)
{
    constexpr double kWorkPerThread = 10000.0;
    const double wanted = work / kWorkPerThread;
    if (exec.pool != nullptr && exec.pool->size() > 1 && units > 1 && wanted >= 2.0) {
        const unsigned threads =
            wanted >= exec.pool->size() ? exec.pool->size() : static_cast<unsigned>(wanted);
        exec.pool->parallelFor(units, body, threads);
    } else {
        for (std::size_t u = 0; u < units; ++u) body(u, 0u);
    }
}

/// True when a score launch of rows x cols cells over an m x m matrix, with
/// class blocks of n1 and n2 samples of stride m, keeps every cell and every
/// element index within 32 bits, as the fast twins assume. Other launches are
/// left to the plain loops, which define them.
inline bool withinFastPath(unsigned rows, unsigned cols, std::uint64_t m, std::uint64_t n1,
                           std::uint64_t n2)
{
    constexpr std::uint64_t kLimit = std::uint64_t(1) << 32;
    return rows <= m && cols <= m && m * m < kLimit && n1 * m < kLimit && n2 * m < kLimit;
}

}  // namespace detail
}  // namespace cpu
}  // namespace velmora
