#include "common/TemporaryFiles.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace velmora {

namespace {

constexpr int kSlots = 16;
constexpr std::size_t kPathBytes = 4096;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler reads only these: a path is complete before its slot is marked
// in use, and a slot is unmarked before its path is reused.
struct Slot {
    std::atomic<bool> used{false};
    char path[kPathBytes];
};
Slot slots[kSlots];

std::mutex registration;
bool installed = false;

extern "C" void removeTemporaryFiles(int signalNumber)
{
    for (Slot& slot : slots)
        if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
    // The signal's usual ending: default action, raised again (it is blocked
    // inside this handler and delivered when the handler returns).
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signalNumber, &plain, nullptr);
    ::raise(signalNumber);
}

void installHandlers()
{
    for (int signalNumber : kSignals) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = removeTemporaryFiles;
        sigemptyset(&handler.sa_mask);
        for (int other : kSignals) sigaddset(&handler.sa_mask, other);
        ::sigaction(signalNumber, &handler, nullptr);
    }
}

}  // namespace

int registerTemporaryFile(const std::string& path)
{
    if (path.size() >= kPathBytes) return -1;
    std::lock_guard<std::mutex> lock(registration);
    if (!installed) {
        installHandlers();
        installed = true;
    }
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = slots[i];
        if (slot.used.load(std::memory_order_relaxed)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void unregisterTemporaryFile(int slot)
{
    if (slot < 0 || slot >= kSlots) return;
    std::lock_guard<std::mutex> lock(registration);
    slots[slot].used.store(false, std::memory_order_release);
}

}  // namespace velmora
