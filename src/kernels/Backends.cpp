// Chooses the backend: the one place that knows whether the CUDA backend was
// built into this binary.
#include "kernels/Backends.h"

#include "kernels/cpu/HostRuntime.h"

#include <cstdlib>
#include <cstdio>
#include <string>

#ifdef VELMORA_HAVE_CUDA
#include "kernels/cuda/CudaRuntime.h"
#endif

namespace velmora {

namespace {

std::unique_ptr<Runtime> makeRuntime(const std::string& name, unsigned hostThreads)
{
    if (name == "host") return std::make_unique<HostRuntime>(hostThreads);
#ifdef VELMORA_HAVE_CUDA
    if (name == "cuda") return makeCudaRuntime();  // null when no GPU is present
#endif
    return nullptr;
}

}  // namespace

std::unique_ptr<Runtime> makeRuntime(const std::string& name) { return makeRuntime(name, 0); }

std::unique_ptr<Runtime> makeHostRuntime(unsigned threads)
{
    return std::make_unique<HostRuntime>(threads);
}

Runtime& activeRuntime() { return activeRuntime(0); }

Runtime& activeRuntime(unsigned hostThreads)
{
    static std::unique_ptr<Runtime> runtime = [hostThreads] {
        const char* forced = std::getenv("VELMORA_BACKEND");
        std::unique_ptr<Runtime> chosen;
        if (forced != nullptr && *forced != '\0') {
            chosen = makeRuntime(forced, hostThreads);
            if (!chosen)
                std::fprintf(stderr,
                             "velmora: backend '%s' from VELMORA_BACKEND is not available; "
                             "using the host backend\n",
                             forced);
        } else {
            chosen = makeRuntime("cuda", hostThreads);
        }
        if (!chosen) chosen = makeRuntime("host", hostThreads);
        // VELMORA_FAIL_ALLOCATION=N makes the host backend's N-th device
        // allocation fail, to see how a run ends when one process of it fails.
        if (const char* fail = std::getenv("VELMORA_FAIL_ALLOCATION")) {
            if (auto* host = dynamic_cast<HostRuntime*>(chosen.get())) {
                HostRuntime::FailurePlan plan;
                plan.deviceAlloc = std::strtol(fail, nullptr, 10);
                host->setFailurePlan(plan);
            }
        }
        return chosen;
    }();
    return *runtime;
}

}  // namespace velmora
