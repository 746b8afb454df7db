// What stands behind the script's `jme`: the control, or with --engine the engine itself. For the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jme_host/options.h"
#include "platforms/api/desktop.h"

namespace jme {

inline constexpr char host_module[] = "jme_host";
inline constexpr char event_function[] = "on_event";

/// Destroying it ends the engine in order.
class page_binding {
public:
    virtual ~page_binding() = default;

    virtual int32_t chl_create(std::string_view params) = 0;
    virtual std::string ctrl(int32_t chl_id, std::string_view method, std::string_view params) = 0;
    virtual int32_t chl_destroy(int32_t chl_id) = 0;

    /// Runs the queued scripts and paints what has changed. The desktop is woken when there is something to do.
    virtual void update() = 0;

    /// The last call, once the page has ended.
    virtual void finish() {}
};

struct binding_context {
    const host_options& options;
    os::desktop& desktop;
    std::function<void(std::string_view script)> run_script;
    std::function<void()> on_window_close;
};

/// These throw `std::runtime_error` when they cannot start.
/// What the host says when `what` ("the engine") does not start, with the reason that the engine gave, if any.
inline std::runtime_error start_failure(std::string_view what, const std::string& why) {
    return std::runtime_error(std::string(what) + " does not start" + (why.empty() ? "" : ": " + why));
}

std::unique_ptr<page_binding> bind_control(binding_context context);
std::unique_ptr<page_binding> bind_engine(binding_context context);

}  // namespace jme
