// A name server that a test controls, in place of the system's for the whole process while it lives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jcore/net/netx_resolver.h"

namespace jme::test {

/// Answers the names it knows at once, and names under ".invalid" as unknown. Any other name it holds without an
/// answer, as a name server that never answers does, until `release` or its end; then it answers that as unknown.
class test_name_server {
public:
    explicit test_name_server(std::map<std::string, uint32_t> known = {},
                              netx_resolver_settings bounds = {.deadline_ms = 500});
    test_name_server(const test_name_server&) = delete;
    test_name_server& operator=(const test_name_server&) = delete;
    ~test_name_server();

    /// Every name that it was asked, in order.
    std::vector<std::string> asked() const;

    /// The lookups that it holds now.
    size_t held() const;

    void release();

    /// What the resolver's threads share with it; they may outlive it.
    struct state;

private:
    const std::shared_ptr<state> state_;
    netx_resolver_settings before_;
};

}  // namespace jme::test
