/*
 * Runs posted chores one at a time under the engine lock, on a thread started when a chore arrives
 * and none is running. That thread ends once the queue is empty.
 */
#include "jmec/janitor.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jmec.janitor");

namespace jme {

void janitor::post(chore work) {
    chores_.push_back(std::move(work));
    if (running_) return;
    thread_ = jthread_create([this] {
        engine_lock lock;
        drain(lock);
    });
    running_ = static_cast<bool>(thread_);
}

void janitor::finish(engine_lock& lock) {
    lock.wait([this] { return !running_; });
    thread_.join();
    drain(lock);  // what was posted when no thread could be started
}

void janitor::drain(engine_lock& lock) {
    running_ = true;
    while (!chores_.empty()) {
        // Taken off the queue before it runs, because a chore may leave the lock and others may
        // then post.
        const chore work = std::move(chores_.front());
        chores_.pop_front();
        try {
            work(lock);
        } catch (const std::exception& error) {
            JME_ERR("a deferred teardown failed with %s.", error.what());
        }
    }
    running_ = false;
    lock.notify();
}

}  // namespace jme
