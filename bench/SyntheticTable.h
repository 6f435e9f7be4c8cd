// A generated expression table of realistic shape, for the figures that need
// more probes than the tables at hand.
#pragma once

#include <string>

namespace velmora {
namespace bench {

/// The text of a table: a class line (the first class0 samples 0, the rest 1),
/// then one named probe per line ("200000_at", ...) with values between 2 and
/// 14 written with 2 to 5 decimals ("7.12345"), all from one fixed seed.
std::string syntheticTable(unsigned probes, unsigned samples, unsigned class0);

}  // namespace bench
}  // namespace velmora
