#pragma once

#include <cerrno>

namespace jme::os {

/// Repeats a system call for as long as a signal interrupts it.
auto retry(auto&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

}  // namespace jme::os
