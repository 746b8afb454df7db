#include "jmec/engine_lock.h"

namespace jme {
namespace {

thread_local int callback_depth = 0;

}  // namespace

engine_lock::shared_state& engine_lock::shared() {
    // Never destroyed: a host may exit while an engine's threads still run.
    static auto& state = *new shared_state;
    return state;
}

engine_gap::engine_gap(engine_lock& lock) : lock_(lock) {
    ++engine_lock::shared().gaps;
    lock_.held_.unlock();
}

engine_gap::~engine_gap() {
    lock_.held_.lock();
    --engine_lock::shared().gaps;
    lock_.notify();
}

bool in_user_callback() {
    return callback_depth != 0;
}

scoped_count enter_user_callback() {
    return scoped_count(callback_depth);
}

}  // namespace jme
