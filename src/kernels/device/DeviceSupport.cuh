// What the kernels' device source shares beyond the per-cell arithmetic:
// four consecutive floats in one access, for the kernels that stage and
// store their cells four at a time (the address must be 16-byte aligned; the
// emulated device checks that it is), and loop unrolling hints, which only
// nvcc reads.
#pragma once

#if defined(__CUDACC__)
#define VELMORA_PRAGMA(text) _Pragma(#text)
#define VELMORA_UNROLL(n) VELMORA_PRAGMA(unroll n)
#else
#define VELMORA_UNROLL(n)
#endif

struct Float4Values {
    float v[4];
};

__device__ __forceinline__ Float4Values loadFloat4(const float* p)
{
    Float4Values out;
#if defined(__CUDACC__)
    const float4 q = *reinterpret_cast<const float4*>(p);
    out.v[0] = q.x;
    out.v[1] = q.y;
    out.v[2] = q.z;
    out.v[3] = q.w;
#else
    VELMORA_EMU_CHECK_ALIGNED(p, 16);
    for (int e = 0; e < 4; ++e) out.v[e] = p[e];
#endif
    return out;
}

__device__ __forceinline__ void storeFloat4(float* p, const Float4Values& values)
{
#if defined(__CUDACC__)
    *reinterpret_cast<float4*>(p) =
        make_float4(values.v[0], values.v[1], values.v[2], values.v[3]);
#else
    VELMORA_EMU_CHECK_ALIGNED(p, 16);
    for (int e = 0; e < 4; ++e) p[e] = values.v[e];
#endif
}

