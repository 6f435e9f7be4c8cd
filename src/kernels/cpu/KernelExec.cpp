// Instruction-set choice of the CPU twins.
#include "kernels/cpu/KernelExec.h"

namespace velmora {
namespace cpu {

bool avx2Supported()
{
#if VELMORA_X86
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

bool avx512Supported()
{
#if VELMORA_X86
    // The compiler's runtime reports an AVX-512 feature only when the
    // operating system saves the wide registers too (XCR0).
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
               __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vpopcntdq");
    }();
    return supported;
#else
    return false;
#endif
}

Isa bestIsa()
{
    if (avx512Supported()) return Isa::Avx512;
    return avx2Supported() ? Isa::Avx2 : Isa::Portable;
}

const char* isaName(Isa isa)
{
    switch (isa) {
    case Isa::Avx512:
        return "avx512";
    case Isa::Avx2:
        return "avx2";
    case Isa::Portable:
        break;
    }
    return "portable";
}

}  // namespace cpu
}  // namespace velmora
