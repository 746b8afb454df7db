// Running loops with the widest vector instructions that the processor has, without requiring them of it.
#pragma once

// MinGW does not align the stack for 256-bit registers (GCC bug 54412), so Windows stays with 128 bits.
#if defined(_WIN32)
#define JME_WIDE_VECTORS "sse4.1"
#elif defined(__x86_64__) || defined(__i386__)
#define JME_WIDE_VECTORS "avx2"
#endif

namespace jme::os {

#ifdef JME_WIDE_VECTORS
template <class Work>
[[gnu::target(JME_WIDE_VECTORS), gnu::flatten]] void run_with_wide_vectors(const Work& work) {
    work();
}
#endif

/// Calls `work`, which is compiled twice with all that it calls: for any processor, and for one with wide vectors.
template <class Work>
void run_vectorised(const Work& work) {
#ifdef JME_WIDE_VECTORS
    if (__builtin_cpu_supports(JME_WIDE_VECTORS)) return run_with_wide_vectors(work);
#endif
    work();
}

}  // namespace jme::os
