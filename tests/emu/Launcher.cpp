#include "emu/Launcher.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

// Bounds of the shared-memory section, provided by the linker.
extern "C" {
extern char __start_velmora_emu_shared[];
extern char __stop_velmora_emu_shared[];
}

namespace velmora {
namespace emu {

namespace {

// Keeps the section present in every program that links the launcher, so its
// bounds exist even when no kernel of the program declares shared memory;
// it is a guard like the ones next to the arrays.
__attribute__((section(VELMORA_EMU_SHARED_SECTION), used,
               aligned(64))) unsigned char sharedAnchor[64] = VELMORA_EMU_GUARD_TEXT;
constexpr std::size_t kGuardBytes = 64;

// Hardware limits of the devices the kernels are written for (compute
// capability 7.5 and later): 2^31 - 1 blocks in x, 65,535 in y and z.
constexpr unsigned long kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockXY = 1024;
constexpr unsigned kMaxBlockZ = 64;
constexpr unsigned kMaxGridX = 2147483647u;
constexpr unsigned kMaxGridYZ = 65535;

// Faults kept as text per launch; the rest are only counted.
constexpr std::size_t kFaultsKept = 16;

// Word written over shared memory before a block starts (shared memory is
// not cleared on the hardware either). As a float it is a huge positive
// finite value, which any maximum or sum it reaches takes up (a NaN would
// silently lose every comparison); as an unsigned it is an index far out of
// range. So a read of a slot nobody wrote shows in the result.
constexpr std::uint32_t kPoisonWord = 0x7E7E7E7Eu;

// A latch its owner waits on and another thread opens; an open before the
// wait is not lost. States: 0 closed, 1 open, 2 closed with the owner asleep.
// Built on the futex directly: the turn changes hands on every barrier of
// every thread, and this is the cheapest handoff the kernel offers.
class Gate {
public:
    void wait()
    {
        for (;;) {
            int c = state_.load();
            if (c == 1) {
                if (state_.compare_exchange_strong(c, 0)) return;
                continue;
            }
            if (c == 0 && !state_.compare_exchange_strong(c, 2)) continue;
            futex(FUTEX_WAIT_PRIVATE, 2);
        }
    }

    void open()
    {
        if (state_.exchange(1) == 2) futex(FUTEX_WAKE_PRIVATE, 1);
    }

private:
    void futex(int op, int value)
    {
        syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, value, nullptr, nullptr, 0);
    }

    static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word");
    std::atomic<int> state_{0};
};

enum class Status { Waiting, Exited };

struct Worker {
    unsigned tid = 0;
    Gate gate;
    std::thread thread;
};

thread_local ThreadState tState;
thread_local Worker* tSelf = nullptr;

unsigned char* areaBegin() { return reinterpret_cast<unsigned char*>(__start_velmora_emu_shared); }

std::size_t areaSize()
{
    return static_cast<std::size_t>(__stop_velmora_emu_shared - __start_velmora_emu_shared);
}

std::string dimText(const Dim3& d)
{
    std::ostringstream out;
    out << '(' << d.x << ',' << d.y << ',' << d.z << ')';
    return out.str();
}

}  // namespace

std::string refusal(const LaunchShape& s)
{
    const Dim3& g = s.grid;
    const Dim3& b = s.block;
    if (g.x == 0 || g.y == 0 || g.z == 0) return "empty grid " + dimText(g);
    if (b.x == 0 || b.y == 0 || b.z == 0) return "empty block " + dimText(b);
    if (g.x > kMaxGridX || g.y > kMaxGridYZ || g.z > kMaxGridYZ)
        return "grid " + dimText(g) + " over the limits of 2147483647 in x, 65535 in y and z";
    if (b.x > kMaxBlockXY || b.y > kMaxBlockXY || b.z > kMaxBlockZ)
        return "block " + dimText(b) + " over the per-dimension limit";
    const unsigned long threads = static_cast<unsigned long>(b.x) * b.y * b.z;
    if (threads > kMaxThreadsPerBlock)
        return "block " + dimText(b) + " has more than 1024 threads";
    return std::string();
}

namespace {

// The pool of real threads and the state of the block they are running.
// Only one thread touches the block state at any time (the one whose turn
// it is, or the controller between blocks); the gates order those accesses.
class Pool {
public:
    static Pool& instance()
    {
        static Pool pool;
        return pool;
    }

    ~Pool()
    {
        stopping_ = true;
        for (auto& w : workers_) w->gate.open();
        for (auto& w : workers_) w->thread.join();
    }

    void run(const LaunchShape& shape, TurnOrder order, const std::function<void()>& body,
             LaunchReport& report)
    {
        const Dim3& bd = shape.block;
        const unsigned threads = bd.x * bd.y * bd.z;
        grow(threads);

        body_ = &body;
        report_ = &report;
        blockShape_ = bd;
        gridShape_ = shape.grid;
        threads_ = threads;
        order_.resize(threads);
        for (unsigned p = 0; p < threads; ++p)
            order_[p] = order == TurnOrder::Ascending ? p : threads - 1 - p;

        for (unsigned z = 0; z < shape.grid.z; ++z)
            for (unsigned y = 0; y < shape.grid.y; ++y)
                for (unsigned x = 0; x < shape.grid.x; ++x) runBlock(Dim3{x, y, z});

        body_ = nullptr;
        report_ = nullptr;
    }

    // Ends the calling thread's turn, at a barrier (file, line) or, with
    // exited set, because it finished. Returns when its next turn starts
    // (at once when it exited).
    void endTurn(unsigned tid, bool exited, const char* file, int line)
    {
        watchShared(tid);
        ++report_->turns;
        if (exited) {
            status_[tid] = Status::Exited;
        } else if (siteFile_ == nullptr) {
            siteFile_ = file;
            siteLine_ = line;
        } else if (siteLine_ != line || std::strcmp(siteFile_, file) != 0) {
            std::ostringstream out;
            out << "block " << dimText(blockIndex_) << " phase " << phase_ << ": thread " << tid
                << " waits at the barrier of " << file << ':' << line << ", others at "
                << siteFile_ << ':' << siteLine_;
            fault(out.str());
        }

        Worker* next = nextInPhase();
        if (next == nullptr) {
            endPhase();
            next = firstInPhase();
        }
        if (next != nullptr)
            next->gate.open();
        else
            controller_.open();
        if (!exited) tSelf->gate.wait();
    }

    void misaligned(const void* p, std::size_t alignment, const char* file, int line)
    {
        std::ostringstream out;
        out << "block " << dimText(blockIndex_) << ": an access of " << alignment << " bytes at "
            << file << ':' << line << " to address " << p << ", which is not a multiple of "
            << alignment;
        fault(out.str());
    }

private:
    Pool() = default;

    void grow(unsigned threads)
    {
        while (workers_.size() < threads) {
            auto w = std::make_unique<Worker>();
            w->tid = static_cast<unsigned>(workers_.size());
            Worker* raw = w.get();
            w->thread = std::thread([this, raw] { workerMain(raw); });
            pin(w->thread);
            workers_.push_back(std::move(w));
        }
    }

    // Only one worker runs at a time, so all of them share one CPU: handing
    // the turn to a thread on the same CPU is far cheaper than waking one on
    // another. Pinning is only a speed-up; a failure changes nothing else.
    void pin(std::thread& thread)
    {
        if (cpu_ < 0) {
            cpu_ = sched_getcpu();
            if (cpu_ < 0) cpu_ = 0;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_, &set);
        pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
    }

    void workerMain(Worker* w)
    {
        tSelf = w;
        for (;;) {
            w->gate.wait();
            if (stopping_) return;
            const unsigned tid = w->tid;
            const Dim3& bd = blockShape_;
            tState.threadIndex = Dim3{tid % bd.x, (tid / bd.x) % bd.y, tid / (bd.x * bd.y)};
            tState.blockIndex = blockIndex_;
            tState.blockShape = bd;
            tState.gridShape = gridShape_;
            (*body_)();
            tState = ThreadState{};
            endTurn(tid, true, nullptr, 0);
        }
    }

    void runBlock(const Dim3& blockIndex)
    {
        blockIndex_ = blockIndex;
        status_.assign(threads_, Status::Waiting);
        phase_ = 0;
        siteFile_ = nullptr;
        siteLine_ = 0;

        unsigned char* area = areaBegin();
        const std::size_t size = areaSize();
        findGuards();
        unsigned char poison[sizeof kPoisonWord];
        std::memcpy(poison, &kPoisonWord, sizeof poison);
        for (std::size_t at = 0; at < size; ++at)
            if (!guard_[at]) area[at] = poison[at % sizeof poison];
        snapshot_.assign(area, area + size);
        writer_.assign(size, -1);

        pos_ = 0;
        workers_[order_[0]]->gate.open();
        controller_.wait();
        ++report_->blocks;
    }

    // Marks the bytes of every guard in the shared area, once: 64-byte
    // aligned blocks that hold exactly the guard text.
    void findGuards()
    {
        const unsigned char* area = areaBegin();
        const std::size_t size = areaSize();
        if (guard_.size() == size) return;
        guard_.assign(size, false);
        unsigned char text[kGuardBytes] = VELMORA_EMU_GUARD_TEXT;
        const std::size_t skew = reinterpret_cast<std::uintptr_t>(area) % kGuardBytes;
        for (std::size_t at = skew == 0 ? 0 : kGuardBytes - skew; at + kGuardBytes <= size;
             at += kGuardBytes) {
            if (std::memcmp(area + at, text, kGuardBytes) == 0)
                std::fill(guard_.begin() + at, guard_.begin() + at + kGuardBytes, true);
        }
    }

    Worker* nextInPhase()
    {
        for (std::size_t p = pos_ + 1; p < order_.size(); ++p) {
            if (status_[order_[p]] != Status::Exited) {
                pos_ = p;
                return workers_[order_[p]].get();
            }
        }
        return nullptr;
    }

    Worker* firstInPhase()
    {
        for (std::size_t p = 0; p < order_.size(); ++p) {
            if (status_[order_[p]] != Status::Exited) {
                pos_ = p;
                return workers_[order_[p]].get();
            }
        }
        return nullptr;
    }

    void endPhase()
    {
        ++phase_;
        ++report_->phases;
        siteFile_ = nullptr;
        siteLine_ = 0;
        std::fill(writer_.begin(), writer_.end(), -1);
    }

    // Notes the shared bytes the thread changed during its turn; a byte
    // another thread changed in the same phase is a race, a changed guard
    // byte a write outside every array. One fault of each kind per turn.
    void watchShared(unsigned tid)
    {
        unsigned char* area = areaBegin();
        const std::size_t size = snapshot_.size();
        constexpr std::size_t kStride = 64;
        std::size_t raced = 0, firstRaced = 0, strayed = 0, firstStrayed = 0;
        int otherWriter = -1;
        for (std::size_t off = 0; off < size; off += kStride) {
            const std::size_t len = std::min(kStride, size - off);
            if (std::memcmp(area + off, snapshot_.data() + off, len) == 0) continue;
            for (std::size_t b = off; b < off + len; ++b) {
                if (area[b] == snapshot_[b]) continue;
                if (guard_[b]) {
                    if (strayed++ == 0) firstStrayed = b;
                    // Restore the guard so later writes to it show too.
                    area[b] = snapshot_[b];
                    continue;
                }
                const int before = writer_[b];
                if (before >= 0 && before != static_cast<int>(tid)) {
                    if (raced++ == 0) {
                        firstRaced = b;
                        otherWriter = before;
                    }
                }
                writer_[b] = static_cast<int>(tid);
                snapshot_[b] = area[b];
            }
        }
        if (raced > 0) {
            std::ostringstream out;
            out << "block " << dimText(blockIndex_) << " phase " << phase_ << ": threads "
                << otherWriter << " and " << tid << " both wrote shared byte " << firstRaced
                << " (" << raced << " bytes in all) with no barrier between them";
            fault(out.str());
        }
        if (strayed > 0) {
            std::ostringstream out;
            out << "block " << dimText(blockIndex_) << " phase " << phase_ << ": thread " << tid
                << " wrote shared byte " << firstStrayed << " (" << strayed
                << " bytes in all), outside every shared array";
            fault(out.str());
        }
    }

    void fault(const std::string& text)
    {
        ++report_->faultCount;
        if (report_->faults.size() < kFaultsKept) report_->faults.push_back(text);
    }

    std::vector<std::unique_ptr<Worker>> workers_;
    Gate controller_;
    bool stopping_ = false;
    int cpu_ = -1;  // the CPU the workers share

    // The launch.
    const std::function<void()>* body_ = nullptr;
    LaunchReport* report_ = nullptr;
    Dim3 blockShape_;
    Dim3 gridShape_;
    unsigned threads_ = 0;
    std::vector<unsigned> order_;  // thread ids in turn order

    // The block.
    Dim3 blockIndex_;
    std::vector<Status> status_;
    std::size_t pos_ = 0;          // position in order_ of the thread whose turn it is
    unsigned long phase_ = 0;
    const char* siteFile_ = nullptr;  // barrier the current phase's threads wait at
    int siteLine_ = 0;
    std::vector<unsigned char> snapshot_;  // shared area as last seen
    std::vector<int> writer_;              // per byte: thread that changed it this phase
    std::vector<bool> guard_;              // per byte: part of a guard
};

std::mutex& launchMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

const char* toString(TurnOrder order)
{
    return order == TurnOrder::Ascending ? "ascending" : "descending";
}

std::string LaunchReport::summary() const
{
    std::ostringstream out;
    if (refused) {
        out << "refused";
        for (const auto& f : faults) out << "; " << f;
        return out.str();
    }
    out << blocks << " blocks, " << turns << " turns, " << phases << " phases, " << faultCount
        << " faults";
    for (const auto& f : faults) out << "; " << f;
    return out.str();
}

const ThreadState& current() { return tState; }

void syncthreads(const char* file, int line)
{
    if (tSelf == nullptr) {
        std::fprintf(stderr, "%s:%d: __syncthreads called outside an emulated launch\n", file,
                     line);
        std::abort();
    }
    Pool::instance().endTurn(tSelf->tid, false, file, line);
}

void checkAligned(const void* p, std::size_t alignment, const char* file, int line)
{
    if (reinterpret_cast<std::uintptr_t>(p) % alignment == 0) return;
    if (tSelf == nullptr) {
        std::fprintf(stderr, "%s:%d: a device access outside an emulated launch\n", file, line);
        std::abort();
    }
    Pool::instance().misaligned(p, alignment, file, line);
}

LaunchReport launchGrid(const LaunchShape& shape, TurnOrder order,
                        const std::function<void()>& body)
{
    std::lock_guard<std::mutex> lock(launchMutex());
    LaunchReport report;
    const std::string reason = refusal(shape);
    if (!reason.empty()) {
        report.refused = true;
        report.faults.push_back(reason);
        return report;
    }
    Pool::instance().run(shape, order, body, report);
    return report;
}

}  // namespace emu
}  // namespace velmora
