#include "jcore/sys/jthread.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jcore.jthread");

namespace jme {
namespace {

uint32_t next_thread_id() {
    static constinit std::atomic<uint32_t> started = 0;
    return started++ % INT32_MAX + 1;
}

void run(const std::function<void()>& routine, uint32_t id) {
    try {
        routine();
    } catch (const std::exception& error) {
        JME_ERR("jthread(id[%u]) ended with exception[%s].", id, error.what());
    }
}

}  // namespace

jthread::jthread(jthread&& other) noexcept : thread_(std::move(other.thread_)), id_(std::exchange(other.id_, 0)) {}

jthread& jthread::operator=(jthread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void jthread::join() {
    if (is_current()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
    id_ = 0;
}

jthread jthread_create(std::function<void()> routine) {
    jthread started;
    if (!routine) {
        JME_ERR("jthread_create() failed with invalid param.");
        return started;
    }
    try {
        const uint32_t id = next_thread_id();
        started.thread_ = std::thread(run, std::move(routine), id);
        started.id_ = id;
    } catch (const std::system_error& error) {
        JME_ERR("jthread_create() failed when CreateThread() with syserr[%s].", error.what());
    }
    return started;
}

}  // namespace jme
