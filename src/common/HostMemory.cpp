/*
 * Scans /proc/meminfo until the MemAvailable entry parses and turns its kB into bytes (2048 gives
 * 2,097,152); a missing file or entry gives all ones.
 */
#include "common/HostMemory.h"

#include <cstdio>

namespace velmora {

std::uint64_t hostAvailableMemory()
{
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return ~std::uint64_t(0);
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
        found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    return found ? std::uint64_t(kb) * 1024 : ~std::uint64_t(0);
}

}  // namespace velmora
