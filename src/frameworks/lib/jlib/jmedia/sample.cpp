// Samples, and their way from an output stream to each receiver's callback or queue.
#include "jmedia/sample.h"

#include <algorithm>
#include <cinttypes>
#include <new>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

constexpr std::align_val_t sample_alignment{alignof(media_sample)};

/// Chooses the stream's queue by its channel's "thread". Only a queue that serves one channel has flow control.
bool prepare_queue(istream_node& istream) {
    channel_node& channel = istream.owner();
    const auto use = [&](media_sample_queue& queue, flow_mode flow) {
        if (queue.prepare(istream, flow)) istream.queue = &queue;
        return istream.queue != nullptr;
    };
    switch (channel.queue_owner) {
        case media_kind::module: return use(node_of(channel.module()).queue, flow_mode::none);
        case media_kind::factory: return use(node_of(channel.factory()).queue, flow_mode::none);
        case media_kind::channel: return use(channel.queue, channel.flow);
        case media_kind::istream: return use(istream.own_queue, channel.flow);
        default: return true;
    }
}

void log_failure(const char* function, const media_stream& stream, const media_sample& sample, const char* reason) {
    JME_ERR("%s(%s, %s) %s.", function, stream.describe().c_str(), sample.describe().c_str(), reason);
}

/// A write into a stream that cannot take it. One that meets the close of the stream's channel says nothing: that is
/// how a plug-in's thread learns that its channel, or the one that it feeds, has ended. A dead stream of a live channel
/// is a fault of the caller.
int refuse(const char* function, const media_stream& stream, const media_sample& sample) {
    if (stream.channel().alive()) log_failure(function, stream, sample, "invalid param");
    return media_write_refused;
}

// A failure that comes with every sample of a stream is said by its call site once a second at most.
#define JME_SAMPLE_FAILURE(function, stream, sample, reason) \
    JME_ERR("%s(%s, %s) %s.", function, (stream).describe().c_str(), (sample).describe().c_str(), reason)

}  // namespace

void media_sample::release() const {
    if (use_count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~media_sample();
    ::operator delete(const_cast<media_sample*>(this), sample_alignment);
}

void media_sample::inherit(const media_sample& input) {
    flags = (flags & ~media_sample_producer_flag) | (input.flags & media_sample_producer_flag);
    producer_bytes = input.producer_bytes;
    time_stamp = input.time_stamp;
    composition_offset = input.composition_offset;
    sequence = input.sequence;
    wall_clock = input.wall_clock;
}

std::string media_sample::describe() const {
    return format("sample[{%s, size[%zu], time_stamp[%d]}]", type_->text().c_str(), size(),
                  static_cast<int32_t>(time_stamp));
}

media_ref<media_sample> media_sample_create(media_type_ref type, int64_t data_size) {
    const auto fail = [&](const char* reason) {
        JME_ERR("media_sample_create(type[%s], data_size[%" PRId64 "]) %s.", type ? type->text().c_str() : "",
                data_size, reason);
        return nullptr;
    };
    if (!type || data_size <= 0 || data_size > INT32_MAX) return fail("invalid param");

    // Sizes come from peers, so running out of memory here is an ordinary failure.
    const auto size = static_cast<uint32_t>(data_size);
    void* const block =
        ::operator new(sizeof(media_sample) + size + media_sample::padding, sample_alignment, std::nothrow);
    if (!block) return fail("failed when malloc() sample");

    media_ref sample(new (block) media_sample(std::move(type), size));
    std::fill_n(sample->data().data() + size, media_sample::padding, 0);
    return sample;
}

media_ref<media_sample> media_sample_create(media_type_ref type, byte_span data) {
    auto sample = media_sample_create(std::move(type), static_cast<int64_t>(data.size()));
    if (sample) std::ranges::copy(data, sample->data().begin());
    return sample;
}

int32_t istream_node::lateness(uint32_t time_stamp, uint32_t tick) const {
    return tick_diff(tick - times.first_arrival_tick, time_stamp - times.first_time_stamp);
}

int istream_node::accept(ostream_node* from, const media_sample& sample, uint32_t write_tick) {
    constexpr const char* function = "media__sample_write_directly";
    int announced = 0;
    times.last_written_time_stamp = sample.time_stamp;
    if (!active) [[unlikely]] {
        if (!prepare_queue(*this)) {
            JME_SAMPLE_FAILURE(function, *this, sample, "failed when create thread for queue");
            return media_write_refused;
        }
        active = true;
        times.first_arrival_tick = write_tick;
        times.first_time_stamp = sample.time_stamp;
        announced = owner().send(listener::module, {.name = "link", .sub = "active", .target = this, .source = from});
        if (!usable()) announced = 0;
        if (announced != 0) log_failure(function, *this, sample, "faield when raise active event to module");
    }
    count(owner().in, sample);
    if (!usable()) return 0;

    if (queue) {
        const int result = queue->push(*this, sample, write_tick);
        return result != 0 ? result : announced;
    }
    return deliver(from, sample);  // a channel that refuses a sample says why
}

int istream_node::deliver(ostream_node* from, const media_sample& sample) {
    times.last_delivered_time_stamp = sample.time_stamp;
    channel_node& receiver = owner();
    const media_channel_on_write& on_write = receiver.channel_class().desc.channel_on_write;
    if (!on_write) return 0;
    return run_callback(
        {.name = "write", .sub = "sample", .target = this, .source = from, .lock = &receiver.event_lock},
        [&](const ctx_event& event) { return usable() ? on_write(receiver, *this, sample, event) : 0; });
}

int media_sample_write(media_ostream& ostream, const media_sample& sample, const ctx_event* event) {
    const graph_call call(event);
    const media_ref from(&node_of(ostream));
    const media_ref held_sample(&sample);
    if (!from->usable()) return refuse("media_sample_write", ostream, sample);
    // The format may have been set since the sample was made. Once written, the sample is shared and stays as it is.
    const media_type& type = from->current_type();
    if (!std::exchange(sample.written_, true) && &type != sample.type_.get() && type.is_version_of(*sample.type_)) {
        sample.type_ = from->type();
    }
    from->count(from->owner().out, sample);

    const uint32_t write_tick = tick_ms32();
    const auto links = from->links;
    int result = 0;
    for (const auto& istream : *links) {
        if (!istream->alive() || istream->linked != from) continue;
        result = istream->accept(from.get(), sample, write_tick);
    }
    return result;
}

int media_sample_write_directly(media_istream& istream, const media_sample& sample, const ctx_event* event) {
    const graph_call call(event);
    const media_ref to(&node_of(istream));
    const media_ref from = to->linked;
    const media_ref held_sample(&sample);
    if (!to->usable()) return refuse(__func__, istream, sample);
    sample.written_ = true;
    return to->accept(from.get(), sample, tick_ms32());
}

}  // namespace jme
