// Requests from outside that the process should end: SIGINT and SIGTERM.
#pragma once

#include <functional>
#include <memory>

namespace jme::os {

/// Holds the requests back for a watch. Call it before the process has a second thread.
void defer_termination();

/// Passes the first request to `on_request`, on a thread of its own. If the process is still there some seconds later,
/// a further request ends it at once.
class termination_watch {
public:
    explicit termination_watch(std::function<void()> on_request);
    termination_watch(const termination_watch&) = delete;
    termination_watch& operator=(const termination_watch&) = delete;
    ~termination_watch();

private:
    struct watcher;
    std::unique_ptr<watcher> watcher_;
};

}  // namespace jme::os
