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

/// Bad input is logged where it is found, which at a million inputs buries what the fuzzer says. A level set in the
/// environment still holds, to see why an input fails.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("printf_ex_level", "0", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jme::fuzz({data, size});
    return 0;
}
