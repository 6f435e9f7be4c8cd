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
//    threads writing the same bytes without a barrier between them.
//  - threadIdx, blockIdx, blockDim and gridDim read the calling CUDA
//    thread's indices, which the launcher sets on each real thread.
//  - __syncthreads() is the launcher's barrier; its call site names it, so
//    threads waiting at different barriers are reported.
#pragma once

#if defined(__CUDACC__)
#error "DeviceEmulation.h is for host builds of the device source only"
#endif

#include "emu/Launcher.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __shared__ __attribute__((section(VELMORA_EMU_SHARED_SECTION))) static

#define threadIdx (::velmora::emu::current().threadIndex)
#define blockIdx (::velmora::emu::current().blockIndex)
#define blockDim (::velmora::emu::current().blockShape)
#define gridDim (::velmora::emu::current().gridShape)

#define __syncthreads() ::velmora::emu::syncthreads(__FILE__, __LINE__)
