// A fuzz target includes this once and defines `jme::fuzz`.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "jcore/container/bytes.h"

namespace jme {

/// Tries one input. The buffer has exactly its size and no terminator.
void fuzz(byte_span input);

}  // namespace jme

/// States something that must hold for every input.
#define FUZZ_CHECK(condition) \
    ((condition) ? void() : (std::fprintf(stderr, "%s:%d: %s\n", __FILE_NAME__, __LINE__, #condition), std::abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jme::fuzz({data, size});
    return 0;
}
