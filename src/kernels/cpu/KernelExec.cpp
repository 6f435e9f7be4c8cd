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

Isa bestIsa() { return avx2Supported() ? Isa::Avx2 : Isa::Portable; }

const char* isaName(Isa isa) { return isa == Isa::Avx2 ? "avx2" : "portable"; }

}  // namespace cpu
}  // namespace velmora
