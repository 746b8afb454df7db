#include "jtunnel/receive_queue.h"

#include <utility>

namespace jme::p2p {
namespace {

/// The joining buffer is reused from message to message, but one outsize message does not pin its memory.
constexpr size_t max_idle_capacity = size_t{1} << 20;

}  // namespace

receive_queue::verdict receive_queue::accept(uint16_t number, uint8_t flags, byte_span payload) {
    const uint32_t distance = rules_.numbers.distance(state_.base, number);
    if (distance == 0 || distance > rules_.window || (state_.held & queue_ack::bit(distance)) != 0) {
        return verdict::repeated;
    }
    if (distance > 1) {
        slots_.resize(rules_.window);
        held_fragment& slot = slot_of(number);
        slot.flags = flags;
        slot.payload.assign(payload.begin(), payload.end());
        state_.held |= queue_ack::bit(distance);
        return verdict::held;
    }
    if (!join(flags, payload)) return verdict::too_long;
    while ((state_.held & queue_ack::bit(1)) != 0) {
        const held_fragment& next = slot_of(rules_.numbers.after(state_.base));
        if (!join(next.flags, next.payload)) return verdict::too_long;
    }
    return verdict::in_order;
}

bool receive_queue::join(uint8_t flags, byte_span payload) {
    if (in_message_ || (flags & first_fragment) != 0) {
        const size_t message_start = ends_.empty() ? 0 : ends_.back();
        if (joined_.size() - message_start + payload.size() > max_message_size) return false;
        if (byte_budget* const budget = budget_) {
            if (!budget->take(payload.size(), partial_)) return false;
            // Making room may have ended this very stream, when its other queue held more.
            if (!budget_) {
                budget->give_back(payload.size());
                return false;
            }
            partial_ += payload.size();
        }
        byte_writer(joined_).put(payload);
        in_message_ = (flags & last_fragment) == 0;
        if (!in_message_ && budget_) budget_->give_back(std::exchange(partial_, 0));
        if (!in_message_ && joined_.size() > message_start) ends_.push_back(joined_.size());
    } else {
        P2P_ERR(rules_.log, "@_tunnel__on_user_data", "fatel error, first msg is not head");
    }
    state_ = {.base = rules_.numbers.after(state_.base), .held = state_.held << 1};
    return true;
}

void receive_queue::leave_budget() {
    if (budget_) budget_->give_back(std::exchange(partial_, 0));
    budget_ = nullptr;
}

std::optional<byte_span> receive_queue::next_message() {
    if (delivered_ == ends_.size()) {
        forget_delivered();
        return std::nullopt;
    }
    const size_t begin = delivered_ == 0 ? 0 : ends_[delivered_ - 1];
    return byte_span(joined_).subspan(begin, ends_[delivered_++] - begin);
}

void receive_queue::forget_delivered() {
    if (ends_.empty()) return;
    joined_.erase(joined_.begin(), joined_.begin() + static_cast<ptrdiff_t>(ends_.back()));
    if (joined_.capacity() > max_idle_capacity) joined_.shrink_to_fit();
    ends_.clear();
    delivered_ = 0;
}

}  // namespace jme::p2p
