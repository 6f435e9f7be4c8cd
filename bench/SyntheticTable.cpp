/*
 * Draws the cells straight from mt19937 with integer arithmetic alone, so that the same arguments
 * give the same text whichever standard library the program is built with.
 */
#include "SyntheticTable.h"

#include <cstdint>
#include <random>

namespace velmora {
namespace bench {

std::string syntheticTable(unsigned probes, unsigned samples, unsigned class0)
{
    std::mt19937 rng(20240611);
    std::string text;
    text.reserve(static_cast<std::size_t>(probes) * (samples * 7 + 16));
    text += "class";
    for (unsigned s = 0; s < samples; ++s) text += s < class0 ? "\t0" : "\t1";
    text += '\n';
    static const std::uint32_t kScale[] = {100, 1000, 10000, 100000};
    char digits[16];
    for (unsigned p = 0; p < probes; ++p) {
        text += std::to_string(200000 + p) + "_at";
        for (unsigned s = 0; s < samples; ++s) {
            const unsigned decimals = 2 + rng() % 4;
            const std::uint32_t scale = kScale[decimals - 2];
            // At scale 100 this gives 200 to 1399, written as 2.00 to 13.99.
            const std::uint32_t v = 2 * scale + rng() % (12 * scale);
            text += '\t';
            text += std::to_string(v / scale);
            text += '.';
            std::uint32_t frac = v % scale;
            // Filled from the last digit back, which keeps leading zeros: 705 at scale 100 gives
            // "7.05".
            for (unsigned d = decimals; d-- > 0; frac /= 10)
                digits[d] = static_cast<char>('0' + frac % 10);
            text.append(digits, decimals);
        }
        text += '\n';
    }
    return text;
}

}  // namespace bench
}  // namespace velmora
