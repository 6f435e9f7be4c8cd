// The processes of one run: one, or the ranks of an MPI job (mpirun, srun).
//
// Every rank reads and ranks the same file and runs the same steps; the
// heavy steps are split between the ranks, and each step's shares are
// gathered on every rank, so that all ranks go on with the same state and
// the results are those of one process. Only rank 0 prints and writes.
//
// A failure is agreed on where the shares are gathered: every rank runs its
// share inside together(), which catches what it throws; when any rank failed,
// every rank ends the run with status 2 and rank 0 prints the first failing
// rank's line, once. A failure outside a shared step on rank 0 ends the whole
// job at once (abort).
//
// Built without MPI, or started without mpirun, the run is one process and
// together() simply runs its work.
#pragma once

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace velmora {

/// The end of a run because some rank failed in a shared step: what() is the
/// line that rank 0 prints (the others print nothing).
class ClusterFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Cluster {
public:
    /// The processes of this run. MPI is started on the first call when the
    /// program was built with it and started by an MPI launcher.
    static Cluster& get();
    /// This process on its own, whatever the run's ranks: for work that one
    /// rank does in full (a repetition of a validation, say).
    static Cluster& alone();

    unsigned rank() const { return rank_; }
    unsigned size() const { return size_; }
    /// This rank's number and count among the ranks of its machine.
    unsigned localRank() const { return localRank_; }
    unsigned localSize() const { return localSize_; }
    bool root() const { return rank_ == 0; }
    bool many() const { return size_ > 1; }
    /// The CPU threads this rank should use: its share of its machine's
    /// cores when several ranks share the machine, else 0 (the default: the
    /// cores the process may run on, or VELMORA_THREADS).
    unsigned threadShare() const { return threadShare_; }

    /// Runs work (this rank's share of a step) and gathers every rank's
    /// result, in rank order, on every rank. When work throws on any rank,
    /// every rank throws ClusterFailure with the first failing rank's line
    /// (`describe` turns an exception into that line).
    std::vector<std::string> together(
        const std::function<std::string()>& work,
        const std::function<std::string(std::exception_ptr)>& describe);

    /// Ends every rank of the run at once with the status (nothing is
    /// gathered; for failures outside a shared step).
    [[noreturn]] void abort(int status);

    /// Leaves MPI, when it was started (the end of the program).
    void finish();

private:
    Cluster();
    struct Solo {};
    explicit Cluster(Solo) {}

    unsigned rank_ = 0, size_ = 1, localRank_ = 0, localSize_ = 1;
    unsigned threadShare_ = 0;
    [[maybe_unused]] bool started_ = false;  // MPI was started (read only in MPI builds)
};

/// A vector of plain values as bytes, and back.
template <class T>
std::string toBytes(const std::vector<T>& values)
{
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T>
std::vector<T> fromBytes(const std::string& bytes)
{
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

}  // namespace velmora
