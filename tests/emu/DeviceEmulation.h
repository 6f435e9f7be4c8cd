// Lets the host compiler take the kernels' device source (src/kernels/
// device/*.cuh) so the tests can run it through the emulated launcher.
//
// Include this header, then the .cuh files, in exactly one translation unit
// (the kernels become ordinary functions with external linkage).
//
//  - __global__, __device__, __host__ vanish: every function is host code.
//  - __shared__ arrays become function statics in one linker section. Blocks
//    run one after another, so a static is the block-local store; the
//    launcher poisons the section before each block and watches it for
//    threads writing the same bytes without a barrier between them. Each
//    array comes with a 64-byte guard declared just before it, so the
//    section holds a guard between any two arrays (whichever order the
//    compiler lays them out in); a write to a guard is reported.
//  - threadIdx, blockIdx, blockDim and gridDim read the calling CUDA
//    thread's indices, which the launcher sets on each real thread.
//  - __syncthreads() is the launcher's barrier; its call site names it, so
//    threads waiting at different barriers are reported.
//  - __align__(n) aligns a shared array; a kernel's accesses of several
//    words at once (DeviceSupport.cuh) check their alignment through
//    VELMORA_EMU_CHECK_ALIGNED.
#pragma once

#if defined(__CUDACC__)
#error "DeviceEmulation.h is for host builds of the device source only"
#endif

#include "emu/Launcher.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define VELMORA_EMU_CAT2(a, b) a##b
#define VELMORA_EMU_CAT(a, b) VELMORA_EMU_CAT2(a, b)
#define VELMORA_EMU_GUARD                                                                  \
    __attribute__((section(VELMORA_EMU_SHARED_SECTION), used, aligned(64))) static unsigned \
        char VELMORA_EMU_CAT(velmoraEmuSharedGuard, __COUNTER__)[64] = VELMORA_EMU_GUARD_TEXT

// One guard at the level of the translation unit, then one per array.
VELMORA_EMU_GUARD;

#define __shared__ \
    VELMORA_EMU_GUARD; \
    __attribute__((section(VELMORA_EMU_SHARED_SECTION))) static

#define threadIdx (::velmora::emu::current().threadIndex)
#define blockIdx (::velmora::emu::current().blockIndex)
#define blockDim (::velmora::emu::current().blockShape)
#define gridDim (::velmora::emu::current().gridShape)

#define __syncthreads() ::velmora::emu::syncthreads(__FILE__, __LINE__)

#define __align__(n) __attribute__((aligned(n)))
#define VELMORA_EMU_CHECK_ALIGNED(p, n) ::velmora::emu::checkAligned((p), (n), __FILE__, __LINE__)
