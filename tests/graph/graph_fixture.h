#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_kit/test_graph.h"

namespace jme::test {

inline constexpr media_type_desc h264{"video", "h264/nal"};
inline constexpr media_type_desc pcm{"audio", "pcm"};
inline constexpr uint8_t payload[] = {1, 2, 3};

/// Fails a test that leaves any object of the graph allocated.
class leak_checked : public testing::Test {
protected:
    ~leak_checked() override {
        for (int index = 0; index < media_kind_count; ++index) {
            const auto kind = static_cast<media_kind>(index);
            EXPECT_EQ(media_kind_census(kind).live, 0) << media_kind_name(kind);
        }
    }
};

}  // namespace jme::test
