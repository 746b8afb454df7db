// Proves that engines leave no thread, socket or graph object behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "jcore/sys/jthread.h"
#include "jmedia/object.h"
#include "support/support.h"

namespace jme::test {

inline std::ptrdiff_t count_entries(const char* folder) {
    return std::distance(std::filesystem::directory_iterator(folder), {});
}

/// What the process holds now, to compare with what it holds when the engines have gone.
class footprint {
public:
    footprint() {
        jthread_create([] {}).join();  // a sanitizer starts a thread of its own with the first
        threads_ = count_entries("/proc/self/task");
        files_ = count_entries("/proc/self/fd");
    }

    void expect_nothing_left() const {
        EXPECT_TRUE(wait_until([this] { return count_entries("/proc/self/task") <= threads_; }));
        EXPECT_EQ(count_entries("/proc/self/fd"), files_);
        for (int i = 0; i < media_kind_count; ++i) {
            const auto kind = static_cast<media_kind>(i);
            EXPECT_EQ(media_kind_census(kind).live, 0) << media_kind_name(kind);
        }
    }

private:
    std::ptrdiff_t threads_, files_;
};

}  // namespace jme::test
