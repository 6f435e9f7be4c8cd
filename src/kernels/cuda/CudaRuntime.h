// The CUDA backend: real kernels and CUDA runtime calls. Only the files of
// this folder include CUDA headers.
#pragma once

#include "kernels/Runtime.h"

#include <memory>

namespace velmora {

/// A CUDA runtime, or null when no usable GPU is present.
std::unique_ptr<Runtime> makeCudaRuntime();

}  // namespace velmora
