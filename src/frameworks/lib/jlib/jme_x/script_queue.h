// The scripts that wait to be run in the page.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "jmec/mec.h"

namespace jme {

inline constexpr char jmex_version[] = "0.151127";

/// `text` with U+FFFD in the place of whatever is not UTF-8, so that no decoder can read it in another way.
std::string valid_utf8(std::string_view text);

/// `text` as it stands between the single quotes of a script.
std::string script_escape(std::string_view text);

/// Thread-safe.
class script_queue {
public:
    /// Peers cause events, and a page may not get to run for a long time.
    static constexpr size_t max_pending = 16384;

    /// Without a name for the page's event function, the scripts are the bare JSON texts.
    explicit script_queue(std::string_view function);

    void push_script(std::string script);
    void push_ready();

    /// False when the queue is full. "close", which comes once for a channel, always finds room.
    bool push_event(const mec_event& event);

    /// The oldest script, and how many are left.
    std::optional<std::string> pop(size_t* pending = nullptr);

private:
    std::string build_js(std::string_view json) const;

    const std::string function_;
    std::mutex mutex_;
    std::deque<std::string> scripts_;
};

}  // namespace jme
