#include "cluster/Cluster.h"

#include "common/ThreadPool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#ifdef VELMORA_HAVE_MPI
#include <mpi.h>
#endif

namespace velmora {

namespace {

#ifdef VELMORA_HAVE_MPI
// Started by an MPI launcher: Open MPI's mpirun, or PMI/PMIx (srun).
bool launchedByMpi()
{
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"})
        if (std::getenv(name) != nullptr) return true;
    return false;
}
#endif

}  // namespace

Cluster::Cluster()
{
#ifdef VELMORA_HAVE_MPI
    if (!launchedByMpi()) return;
    int provided = 0;
    int argc = 0;
    char** argv = nullptr;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) return;
    started_ = true;
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    rank_ = static_cast<unsigned>(rank);
    size_ = static_cast<unsigned>(size);
    // The ranks of one machine share its cores and its GPUs.
    MPI_Comm local;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &local);
    int localRank = 0, localSize = 1;
    MPI_Comm_rank(local, &localRank);
    MPI_Comm_size(local, &localSize);
    MPI_Comm_free(&local);
    localRank_ = static_cast<unsigned>(localRank);
    localSize_ = static_cast<unsigned>(localSize);
    // Each rank takes its share of the machine's cores, unless VELMORA_THREADS
    // says how many. A rank bound to some cores (mpirun's binding, a
    // scheduler's allocation) already has its share: the cores it may use.
    if (localSize_ > 1 && std::getenv("VELMORA_THREADS") == nullptr) {
        const unsigned cores = ThreadPool::machineCores();
        const unsigned usable = ThreadPool::usableCores();
        threadShare_ = usable < cores ? usable : std::max(1u, cores / localSize_);
    }
#endif
}

Cluster& Cluster::get()
{
    static Cluster cluster;
    return cluster;
}

Cluster& Cluster::alone()
{
    static Cluster cluster{Solo{}};
    return cluster;
}

std::vector<std::string> Cluster::together(
    const std::function<std::string()>& work,
    const std::function<std::string(std::exception_ptr)>& describe)
{
    if (!many()) return {work()};
#ifdef VELMORA_HAVE_MPI
    std::string payload;
    std::string failure;
    bool failed = false;
    try {
        payload = work();
    } catch (...) {
        failed = true;
        failure = describe(std::current_exception());
    }
    // What each rank sends: a failure flag, then its line or its result.
    const std::string mine = std::string(1, failed ? '\1' : '\0') + (failed ? failure : payload);
    const int length = static_cast<int>(mine.size());
    std::vector<int> lengths(size_);
    MPI_Allgather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> offsets(size_, 0);
    std::size_t total = 0;
    for (unsigned r = 0; r < size_; ++r) {
        offsets[r] = static_cast<int>(total);
        total += static_cast<std::size_t>(lengths[r]);
    }
    std::string all(total, '\0');
    MPI_Allgatherv(mine.data(), length, MPI_CHAR, &all[0], lengths.data(), offsets.data(), MPI_CHAR,
                   MPI_COMM_WORLD);
    std::vector<std::string> results(size_);
    for (unsigned r = 0; r < size_; ++r) {
        const std::string piece =
            all.substr(static_cast<std::size_t>(offsets[r]), static_cast<std::size_t>(lengths[r]));
        if (!piece.empty() && piece[0] == '\1') throw ClusterFailure(piece.substr(1));
        results[r] = piece.empty() ? std::string() : piece.substr(1);
    }
    return results;
#else
    (void)describe;
    return {work()};
#endif
}

void Cluster::abort(int status)
{
#ifdef VELMORA_HAVE_MPI
    if (started_) MPI_Abort(MPI_COMM_WORLD, status);
#endif
    std::exit(status);
}

void Cluster::finish()
{
#ifdef VELMORA_HAVE_MPI
    if (started_) {
        MPI_Finalize();
        started_ = false;
    }
#endif
}

}  // namespace velmora
