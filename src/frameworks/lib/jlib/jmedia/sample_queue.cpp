#include "jmedia/sample_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

/// The clock is read again at least this often while a sample is held.
constexpr int64_t longest_sleep_ms = 100;

}  // namespace

int32_t media_sample_queue::entry::lateness(uint32_t now) const {
    return istream->lateness(sample->time_stamp + time_stamp_shift, now);
}

media_sample_queue::media_sample_queue(media_object& owner) : owner_(owner) {}

media_sample_queue::~media_sample_queue() = default;

bool media_sample_queue::prepare(istream_node& istream, flow_mode flow) {
    const media_params& params = istream.channel().params;
    if (flow == flow_mode::delay && !delay_) delay_.emplace(params);
    if (flow == flow_mode::jitter && !jitter_) {
        jitter_ = media_flow_jitter::create(params);
        if (!jitter_) {
            JME_ERR("media__sample_queue_prepare(%s) failed when create jitter-statistic.", istream.describe().c_str());
            return false;
        }
    }
    return worker_ || !owner_.alive() || start_worker(node_of(istream.channel().module()));
}

int media_sample_queue::push(istream_node& istream, const media_sample& sample, uint32_t write_tick) {
    if (jitter_) {
        const int32_t lateness = istream.lateness(sample.time_stamp, write_tick);
        if (jitter_->breaks_time_line(lateness)) {
            // Measured against the old time line it would hold every later sample for the longest delay, or none.
            anchor_time_line(istream, sample, write_tick);
            jitter_->on_arrival(write_tick, 0);
        } else {
            // A sample that is early becomes the new measure of what is on time.
            if (lateness < 0) istream.times.first_arrival_tick += static_cast<uint32_t>(lateness);
            jitter_->on_arrival(write_tick, std::max(lateness, 0));
        }
    } else if (delay_ && delay_->jumps_to(sample.time_stamp)) {
        clear();
        delay_->restart_buffering();
    }

    if (!owner_.alive()) {
        JME_WARN("media__sample_write_directly(%s) queue object already be destroy.", istream.describe().c_str());
        return 0;
    }
    if (bytes_ > max_bytes || entries_.size() >= max_samples) {
        JME_ERR("media__sample_write_directly(%s, %s) failed with queue overflow.", istream.describe().c_str(),
                sample.describe().c_str());
        return media_write_queue_full;
    }
    entries_.push_back({media_ref(&sample), media_ref(&istream), write_tick});
    bytes_ += sample.size();
    wake_.notify_one();
    return 0;
}

void media_sample_queue::drop_samples_of(const istream_node& istream) {
    for (const entry& queued : entries_) {
        if (queued.istream.get() == &istream) bytes_ -= queued.sample->size();
    }
    std::erase_if(entries_, [&](const entry& queued) { return queued.istream.get() == &istream; });
    wake_.notify_one();
}

void media_sample_queue::stop() {
    clear();
    wake_.notify_one();

    // The worker may be this thread, or be waiting in a callback of its own for this one to return. It delivers nothing
    // more either way, and the module waits for it in the end.
    if (!worker_ || inside_callback()) return;
    jthread worker = std::move(worker_);
    const graph_gap gap;
    worker.join();
}

void media_sample_queue::read_status(media_istream_status& status) const {
    status.queue_samples = entries_.size();
    status.queue_bytes = bytes_;
    if (!entries_.empty()) status.queue_span = level().span;
    if (jitter_) status.jitter = jitter_->delay();
    if (delay_) {
        status.delay = static_cast<int32_t>(delay_->limits().buffer_min);
        status.buffering = delay_->buffering();
    }
}

bool media_sample_queue::start_worker(module_node& module) {
    worker_ = jthread_create([this, &module] { work(module); });
    if (!worker_) return false;
    worker_hold_ = media_ref(&owner_);
    ++module.workers;
    return true;
}

void media_sample_queue::work(module_node& module) {
    const graph_lock lock;
    const media_ref<media_object> owner = std::move(worker_hold_);
    while (owner_.alive()) step();
    if (paused_) {
        const paused_producer producer = *std::exchange(paused_, std::nullopt);
        if (producer.ostream->alive()) ask_producer("play", *producer.ostream, *producer.istream);
    }

    worker_.join();  // lets this thread go, unless `stop` has taken it to wait for it
    --module.workers;
    module.worker_ended.notify_all();
}

/// Delivers one sample, or leaves the graph lock for another reason. After either, the queue may look quite different.
void media_sample_queue::step() {
    if (release_stale_pause()) return;
    if (entries_.empty()) {
        if (delay_) delay_->restart_buffering();
        wake_.wait(graph_mutex::instance());
        return;
    }
    const entry& oldest = entries_.front();
    int64_t hold = 0;
    if (delay_) {
        const uint32_t now = tick_ms32();
        hold = delay_->buffering_time(level(), now);
        if (hold == 0) {
            if (regulate_producer()) return;
            hold = delay_->hold_time(oldest.sample->time_stamp, now);
        }
    } else if (jitter_) {
        hold = jitter_->hold_time(oldest.lateness(tick_ms32()));
    }

    if (hold > 0) {
        wake_.wait_for(graph_mutex::instance(), std::chrono::milliseconds(std::min(hold, longest_sleep_ms)));
    } else {
        deliver_oldest();
    }
}

/// Whether it has sent "pause" or "play".
bool media_sample_queue::regulate_producer() {
    const media_ref istream = entries_.front().istream;
    const media_ref ostream = istream->linked;
    if (!ostream || ostream->current_type().content != media_content::video) return false;
    const std::string_view request = delay_->next_request(level());
    if (request.empty()) return false;

    if (request == "pause") {
        paused_ = {media_ref<media_ostream>(ostream.get()), media_ref<media_istream>(istream.get())};
    } else {
        paused_.reset();
    }
    ask_producer(request, *ostream, *istream);
    return true;
}

/// Whether it has told a paused producer that no longer feeds this queue to "play".
bool media_sample_queue::release_stale_pause() {
    if (!paused_) return false;
    const istream_node& istream = node_of(*paused_->istream);
    if (istream.alive() && istream.linked.get() == paused_->ostream.get()) return false;
    const paused_producer producer = *std::exchange(paused_, std::nullopt);
    delay_->forget_pause();
    if (producer.ostream->alive()) ask_producer("play", *producer.ostream, *producer.istream);
    return true;
}

void media_sample_queue::ask_producer(std::string_view request, media_ostream& ostream, media_istream& istream) {
    const graph_gap gap;
    if (media_channel_ctrl(ostream.channel(), request, &ostream, &istream, nullptr, nullptr) != 0) {
        JME_ERR("media_sample_queue::ask_producer(%s) failed when ctrl(%.*s) %s.", owner_.kind_name(), JME_SV(request),
                ostream.describe().c_str());
    }
}

void media_sample_queue::deliver_oldest() {
    const entry oldest = std::move(entries_.front());
    entries_.pop_front();
    bytes_ -= oldest.sample->size();

    istream_node& istream = *oldest.istream;
    const media_ref ostream = istream.linked;
    if (!istream.usable()) {
        JME_ERR("media_sample_queue::deliver_oldest(%s) failed when sample write sync with invalid media-object.",
                istream.describe().c_str());
    } else {
        istream.deliver(ostream.get(), *oldest.sample);  // a channel that refuses a sample says why
    }
    if (ostream && !istream.linked) {
        JME_WARN("media_sample_queue::deliver_oldest(%s) %s unlinked.", owner_.kind_name(), istream.describe().c_str());
    }
}

void media_sample_queue::anchor_time_line(istream_node& istream, const media_sample& sample, uint32_t write_tick) {
    media_istream_status& times = istream.times;
    const uint32_t shift = (times.first_arrival_tick - write_tick) + (sample.time_stamp - times.first_time_stamp);
    for (entry& queued : entries_) {
        if (queued.istream.get() == &istream) queued.time_stamp_shift += shift;
    }
    times.first_arrival_tick = write_tick;
    times.first_time_stamp = sample.time_stamp;
}

void media_sample_queue::clear() {
    entries_.clear();
    bytes_ = 0;
}

media_queue_level media_sample_queue::level() const {
    const uint32_t oldest = entries_.front().sample->time_stamp;
    const entry& newest = entries_.back();
    return {entries_.size(), oldest, tick_diff(newest.sample->time_stamp, oldest), newest.write_tick};
}

}  // namespace jme
