// Inside jmedia: a queue of samples, and the worker thread that delivers them. Everything here needs the graph lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "jcore/sys/jthread.h"
#include "jmedia/flow_control.h"
#include "jmedia/sample.h"
#include "jmedia/stream.h"

namespace jme {

struct istream_node;
struct module_node;

enum class flow_mode { none, jitter, delay, speed };

/// Part of a module, factory, channel or input stream. Its worker runs from its first use until that owner is dead.
class media_sample_queue {
public:
    /// A peer can send faster than flow control delivers.
    static constexpr uint64_t max_bytes = uint64_t{1} << 30;
    /// A sample of one byte takes a hundred. This is over an hour of video at 60 pictures a second.
    static constexpr size_t max_samples = 1 << 18;

    explicit media_sample_queue(media_object& owner);
    ~media_sample_queue();

    /// Readies the queue for one more input stream. The first one's channel sets up the flow control.
    bool prepare(istream_node& istream, flow_mode flow);

    /// 0, or `media_write_queue_full`.
    int push(istream_node& istream, const media_sample& sample, uint32_t write_tick);

    void drop_samples_of(const istream_node& istream);

    /// Once the owner is dead: drops what is queued and ends the worker. Leaves the graph lock.
    void stop();

    void read_status(media_istream_status& status) const;

private:
    struct entry {
        media_ref<const media_sample> sample;
        media_ref<istream_node> istream;
        uint32_t write_tick;
        /// Keeps a sample queued before its stream's time line was anchored again on its old schedule.
        uint32_t time_stamp_shift = 0;

        int32_t lateness(uint32_t now) const;
    };

    bool start_worker(module_node& module);
    void work(module_node& module);
    void step();
    bool regulate_producer();
    void ask_producer(std::string_view request, media_ostream& ostream, media_istream& istream);
    bool release_stale_pause();
    void deliver_oldest();
    void anchor_time_line(istream_node& istream, const media_sample& sample, uint32_t write_tick);
    void clear();
    media_queue_level level() const;

    media_object& owner_;
    media_ref<media_object> worker_hold_;
    jthread worker_;
    std::condition_variable_any wake_;
    std::deque<entry> entries_;
    uint64_t bytes_ = 0;
    std::optional<media_flow_jitter> jitter_;
    std::optional<media_flow_delay> delay_;

    /// The producer that was asked to "pause", until it is asked to "play". It is told so also when it stops feeding
    /// this queue, or the queue stops: no one else would.
    struct paused_producer {
        media_ref<media_ostream> ostream;
        media_ref<media_istream> istream;
    };
    std::optional<paused_producer> paused_;
};

}  // namespace jme
