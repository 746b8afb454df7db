// The inverse transform: a DCT-IV through a complex FFT of half the length.
#pragma once

#include <span>

#include "jaacd/tables.h"

namespace jme::aac {

/// Replaces x by -DCT-IV(x) / 2N, within 31 bits. `guard_bits` is the headroom that x is known to have.
template <unsigned N>
void imdct(const transform_tables<N>& shared, std::span<int32_t, size_t{N}> values, int guard_bits);

}  // namespace jme::aac
