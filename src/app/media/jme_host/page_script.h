// The page's script in Duktape, with the little of a browser's window that it needs. For the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jme_host/binding.h"

struct duk_hthread;

namespace jme {

/// Once the page has closed or failed, nothing more of it runs.
class page_script {
public:
    explicit page_script(std::span<const std::string> arguments);
    page_script(const page_script&) = delete;
    page_script& operator=(const page_script&) = delete;
    ~page_script();

    /// Runs the page's top level. `jme` is used until the last `run` or `run_timers` has returned.
    void load(page_binding& jme, std::string_view source, std::string_view name);

    void run(std::string_view source);

    /// Runs the timers that are due, in order, and returns the milliseconds until the next.
    uint32_t run_timers();

    void close(int exit_code);
    std::optional<int> exit_code() const { return exit_code_; }

private:
    friend struct page_natives;

    struct timer {
        uint32_t id = 0;
        std::optional<uint32_t> period;
    };

    void evaluate(std::string_view source, std::string_view name);
    void fire(const timer& due);
    void take_result(int status);
    void forget_timer(uint32_t id);

    duk_hthread* const heap_;
    page_binding* jme_ = nullptr;
    std::multimap<uint64_t, timer> timers_;
    uint32_t last_timer_id_ = 0;
    std::optional<int> exit_code_;
};

}  // namespace jme
