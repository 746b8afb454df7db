#include "platforms/api/termination.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

namespace jme::os {
namespace {

using std::chrono::steady_clock;

/// Tools such as timeout(1) send one request twice, to the process and to its group.
constexpr std::chrono::seconds grace{5};
constexpr int killed_by_signal = 128;

sigset_t requests() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void defer_termination() {
    const sigset_t set = requests();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct termination_watch::watcher {
    void run(const std::function<void()>& on_request) const {
        const sigset_t set = requests();
        std::optional<steady_clock::time_point> first;
        for (int number = 0; sigwait(&set, &number) == 0 && !leaving;) {
            if (!first) {
                first = steady_clock::now();
                on_request();
            } else if (steady_clock::now() - *first > grace) {
                std::_Exit(killed_by_signal + number);
            }
        }
    }

    std::atomic<bool> leaving = false;
    std::thread thread;
};

termination_watch::termination_watch(std::function<void()> on_request) : watcher_(std::make_unique<watcher>()) {
    watcher_->thread = std::thread(&watcher::run, watcher_.get(), std::move(on_request));
}

termination_watch::~termination_watch() {
    watcher_->leaving = true;
    pthread_kill(watcher_->thread.native_handle(), SIGINT);
    watcher_->thread.join();
}

}  // namespace jme::os
