// What the kernels' device source shares beyond the per-cell arithmetic:
// two or four consecutive floats in one access, for the kernels that stage
// and store their cells a few at a time (the address must be aligned to the
// access; the emulated device checks that it is), and loop unrolling hints,
// which only nvcc reads.
#pragma once

#if defined(__CUDACC__)
#define VELMORA_PRAGMA(text) _Pragma(#text)
#define VELMORA_UNROLL(n) VELMORA_PRAGMA(unroll n)
#else
#define VELMORA_UNROLL(n)
#endif

// N = 1, 2 or 4 consecutive floats in one access (an address that is a
// multiple of 4 N bytes).
template <int N>
struct FloatValues {
    float v[N];
};

template <int N>
__device__ __forceinline__ FloatValues<N> loadFloats(const float* p)
{
    static_assert(N == 1 || N == 2 || N == 4, "one, two or four floats");
    FloatValues<N> out;
#if defined(__CUDACC__)
    if (N == 4) {
        const float4 q = *reinterpret_cast<const float4*>(p);
        out.v[0] = q.x;
        out.v[N > 1 ? 1 : 0] = q.y;
        out.v[N > 2 ? 2 : 0] = q.z;
        out.v[N > 3 ? 3 : 0] = q.w;
    } else if (N == 2) {
        const float2 q = *reinterpret_cast<const float2*>(p);
        out.v[0] = q.x;
        out.v[N > 1 ? 1 : 0] = q.y;
    } else {
        out.v[0] = *p;
    }
#else
    VELMORA_EMU_CHECK_ALIGNED(p, 4 * N);
    for (int e = 0; e < N; ++e) out.v[e] = p[e];
#endif
    return out;
}

template <int N>
__device__ __forceinline__ void storeFloats(float* p, const FloatValues<N>& values)
{
    static_assert(N == 1 || N == 2 || N == 4, "one, two or four floats");
#if defined(__CUDACC__)
    if (N == 4) {
        *reinterpret_cast<float4*>(p) = make_float4(
            values.v[0], values.v[N > 1 ? 1 : 0], values.v[N > 2 ? 2 : 0], values.v[N > 3 ? 3 : 0]);
    } else if (N == 2) {
        *reinterpret_cast<float2*>(p) = make_float2(values.v[0], values.v[N > 1 ? 1 : 0]);
    } else {
        *p = values.v[0];
    }
#else
    VELMORA_EMU_CHECK_ALIGNED(p, 4 * N);
    for (int e = 0; e < N; ++e) p[e] = values.v[e];
#endif
}

// Two consecutive 64-bit words in one access (a 16-byte aligned address).
struct ulonglong2Values {
    unsigned long long v[2];
};

__device__ __forceinline__ ulonglong2Values loadPair(const unsigned long long* p)
{
    ulonglong2Values out;
#if defined(__CUDACC__)
    const ulonglong2 q = *reinterpret_cast<const ulonglong2*>(p);
    out.v[0] = q.x;
    out.v[1] = q.y;
#else
    VELMORA_EMU_CHECK_ALIGNED(p, 16);
    out.v[0] = p[0];
    out.v[1] = p[1];
#endif
    return out;
}
