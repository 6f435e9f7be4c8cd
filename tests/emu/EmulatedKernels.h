// The kernels' device source, run through the emulated launcher.
//
// Each call runs one launch with the given shape and turn order and reports
// what happened; the arguments are the same structures the runtimes take.
#pragma once

#include "emu/Launcher.h"
#include "kernels/KernelArgs.h"

namespace velmora {
namespace emu {

LaunchReport runTspKernel(const LaunchShape& shape, const PairKernelArgs& args, TurnOrder order);
LaunchReport runTstKernel(const LaunchShape& shape, const TripletKernelArgs& args,
                          TurnOrder order);
LaunchReport runMaxKernel(const LaunchShape& shape, const MaxKernelArgs& args, TurnOrder order);
LaunchReport runClearKernel(const LaunchShape& shape, const ClearKernelArgs& args,
                            TurnOrder order);
LaunchReport runPairBandKernel(const LaunchShape& shape, const PairBandKernelArgs& args,
                               TurnOrder order);
LaunchReport runPairCandidatesKernel(const LaunchShape& shape, const PairCandidatesKernelArgs& args,
                                     TurnOrder order);
LaunchReport runPairTieBandKernel(const LaunchShape& shape, const PairTieBandKernelArgs& args,
                                  TurnOrder order);
LaunchReport runPairTieCandidatesKernel(const LaunchShape& shape,
                                        const PairTieCandidatesKernelArgs& args, TurnOrder order);
LaunchReport runTripletMaskKernel(const LaunchShape& shape, const TripletMaskKernelArgs& args,
                                  TurnOrder order);
LaunchReport runTripletCandidatesKernel(const LaunchShape& shape,
                                        const TripletCandidatesKernelArgs& args, TurnOrder order);

}  // namespace emu
}  // namespace velmora
