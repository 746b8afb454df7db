#include "jutp/utp_bw.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jtunnel/frame.h"
#include "platforms/api/file.h"

namespace jme {
namespace {

using p2p::short_tick_mask;

constexpr double kbps_per_rate = 7812.5;

constexpr double rate_of(double kbps) {
    return kbps / kbps_per_rate;
}

uint32_t kbps_of(double rate) {
    // Without the nudge a whole number of kbps could come back from `rate_of` as the one below it.
    return static_cast<uint32_t>(std::min(rate * kbps_per_rate + 1e-6, double{INT32_MAX}));
}

constexpr std::array ladder_kbps{64.0,   128.0,   256.0,   512.0,   1024.0,   2048.0,   4096.0,
                                 8192.0, 16384.0, 32768.0, 55296.0, 102400.0, 1048576.0};

constexpr double default_rate = rate_of(512);
constexpr double least_rate = rate_of(ladder_kbps.front());

constexpr uint64_t time_step = 1'000'000;
constexpr size_t physical_steps = 120;
constexpr size_t valid_steps = 5;
constexpr size_t sent_records = 4096;

/// What the headers below ours add to a datagram.
constexpr size_t wire_overhead = 50;
constexpr size_t max_wire_len = p2p::max_frame_size + wire_overhead;

/// The clocks are aligned so that the first datagram took this long, which keeps faster ones above zero.
constexpr uint32_t first_delay = 1'000'000;

/// A slope between closer lengths would be mostly noise.
constexpr uint32_t least_len_difference = 500;
constexpr uint64_t least_sends_per_step = 5;
constexpr int64_t max_delay_growth = 1 << 20;

/// From this loss on, only what arrived counts.
constexpr double heavy_loss = 0.3;

/// The estimate is meant to fill this much of the pace.
constexpr double pace_usage = 0.7;

/// Datagrams that waited this long on average in a step met a queue that was not draining: the path carries less
/// than it did when the physical estimate was made, or than that estimate says, as behind a token bucket.
constexpr uint64_t congested_queueing_us = 50'000;

/// The ceiling lifts gently at first, where the queue last stood, and faster the longer the path stays calm. Near what
/// the path delivered the last time, it only creeps, since a queue formed there.
constexpr double ceiling_rise_step = 0.02;
constexpr double max_ceiling_rise = 0.1;
constexpr double near_last_queue = 0.95;
constexpr double creep = 0.01;

/// Each step in a row that the queue stands leaves this much more of the ceiling to drain it, up to three fifths.
constexpr double drain_step = 0.2;
constexpr double least_fill = 0.4;

/// A queue whose mean wait has shrunk by a tenth since the last step is draining.
constexpr double draining = 0.9;

/// Media that has waited this long for its acknowledgement on our side is a backlog.
constexpr uint32_t backlog_ms = 500;

/// Within a step, the estimate may rise to this many times what the path delivered.
constexpr double max_rise = 2;

constexpr uint32_t least_change_kbps = 10;

/// Appends to a history, and returns how many steps it held before.
template <class Step>
size_t remember(std::vector<Step>& history, const Step& step, size_t capacity) {
    const size_t before = history.size();
    if (before == capacity) history.erase(history.begin());
    history.push_back(step);
    return before;
}

/// Numbers are used in order, so the records fill from the front.
size_t record_index(uint16_t seq) {
    return utp_numbers.distance(utp_numbers.after(p2p::initial_msg_seq), seq) % sent_records;
}

double real(uint64_t count) {
    return static_cast<double>(count);
}

unsigned shown(uint64_t count) {
    return static_cast<unsigned>(count);
}

}  // namespace

void utp_bw::delay_step::add(delay_point point) {
    if (point.delay == 0) return;
    const auto place = std::ranges::lower_bound(least, point.len, {}, &delay_point::len);
    if (place != least.end() && place->len == point.len) {
        place->delay = std::min(place->delay, point.delay);
    } else {
        least.insert(place, point);
    }
}

void utp_bw::traffic::add(const traffic& other) {
    msg_send_counts += other.msg_send_counts;
    msg_send_len += other.msg_send_len;
    msg_ack_len += other.msg_ack_len;
    msg_recv_counts += other.msg_recv_counts;
    msg_recv_len += other.msg_recv_len;
    data_len += other.data_len;
    time_cache += other.time_cache;
    arrivals += other.arrivals;
    queueing_us += other.queueing_us;
}

utp_bw::utp_bw(p2p::estimator_host& host, const p2p::log_target& log, p2p::bandwidth_trace trace)
    : host_(host), log_(log), trace_(std::move(trace)), step_start_(host.now_us()), rate_(default_rate) {}

void utp_bw::on_datagram_sent(uint16_t msg_seq, size_t size, uint32_t user_bytes) {
    const uint64_t now = host_.now_us();
    const auto len = static_cast<uint16_t>(size + wire_overhead);
    if (trace_.enabled) dump(format("1,   %d,   %d,    %u\r", msg_seq, len, shown(now & short_tick_mask)));
    if (utp_numbers.holds(msg_seq)) record_send(msg_seq, len, now);
    close_steps_before(now);
    ++delays_.msg_send_counts;
    traffic_.add({.msg_send_counts = 1, .msg_send_len = len, .data_len = user_bytes});
}

void utp_bw::record_send(uint16_t seq, uint16_t len, uint64_t now) {
    sent_record record{.seq = seq, .len = len, .time_send = now, .time_finish = now};
    if (bw_ph_ > 0) {
        // It cannot start through the slowest hop until the one before it has left.
        const sent_record* previous = find_record(utp_numbers.before(seq));
        const uint64_t start = previous ? std::max(now, previous->time_finish) : now;
        record.time_finish = start + static_cast<uint64_t>(len / bw_ph_);
    }
    const size_t index = record_index(seq);
    if (index >= sent_.size()) sent_.resize(index + 1);
    sent_[index] = record;
}

utp_bw::sent_record* utp_bw::find_record(uint16_t seq) {
    const size_t index = record_index(seq);
    return index < sent_.size() && sent_[index].seq == seq ? &sent_[index] : nullptr;
}

void utp_bw::on_datagram_received(size_t size) {
    traffic_.add({.msg_recv_counts = 1, .msg_recv_len = size + wire_overhead});
}

void utp_bw::on_arrival(uint16_t msg_seq, uint32_t peer_us) {
    if (trace_.enabled) dump(format("2,   %d,   %u, 0\r", msg_seq, peer_us));
    if (peer_us == 0) return;
    sent_record* record = find_record(msg_seq);
    if (!record) {
        P2P_WARN(*this, "@_bw__push_arrive", "msg->seq = %d", msg_seq);
        return;
    }
    if (record->time_arrive) {
        P2P_WARN(*this, "@_bw__push_arrive", "msg->time_arrive = %u", *record->time_arrive);
        return;
    }
    const uint64_t now = host_.now_us();
    if (!clock_offset_) clock_offset_ = (now - peer_us + first_delay) & short_tick_mask;
    record->time_arrive = (*clock_offset_ + peer_us) & short_tick_mask;
    close_steps_before(now);

    const auto delay = static_cast<uint32_t>((*record->time_arrive - record->time_send) & short_tick_mask);
    delays_.add({record->len, delay});
    traffic_.msg_ack_len += record->len;
    if (const uint32_t least = least_delay(record->len); least != 0) {
        ++traffic_.arrivals;
        traffic_.queueing_us += delay > least ? delay - least : 0;
    }
    if (bw_ph_ > 0) count_queueing(*record);
}

/// Two datagrams that arrive further apart than they should have left the slowest hop had to wait for somebody else's.
void utp_bw::count_queueing(const sent_record& record) {
    const sent_record* previous = find_record(utp_numbers.before(record.seq));
    if (!previous || !previous->time_arrive) return;
    const int64_t seen = (*record.time_arrive - *previous->time_arrive) & short_tick_mask;
    const auto expected = static_cast<int64_t>((record.time_finish - previous->time_finish) & short_tick_mask);
    const int64_t growth = seen - expected;
    if (growth > max_delay_growth) {
        P2P_ERR(*this, "@_bw__push_arrive", "invalid time:%d", static_cast<int>(growth));
    } else if (growth > 0) {
        traffic_.time_cache += growth;
    }
}

/// How long a datagram of `len` bytes takes over the path when nothing queues; 0 before any has arrived.
uint32_t utp_bw::least_delay(uint32_t len) const {
    if (fastest_.delay == 0) return 0;
    const double longer = len > fastest_.len && bw_ph_ > 0 ? real(len - fastest_.len) / path_limit() : 0;
    return fastest_.delay + static_cast<uint32_t>(longer);
}

void utp_bw::on_loopback() {
    bw_valid_ = rate_of(ladder_kbps.back());
    notify();
}

void utp_bw::close_steps_before(uint64_t now) {
    while (now > step_start_ + time_step) step();
}

void utp_bw::step() {
    const double before = std::exchange(bw_ph_, estimate_physical());
    if (before > 0 && bw_ph_ > 0 && before != bw_ph_) {
        // The queueing measured so far assumed another speed. The step stays open, and so is closed again at once.
        valid_history_.clear();
        return;
    }
    follow_congestion();
    keep_below_ceiling(estimate_valid());
    set_rate();
    delays_ = {};
    traffic_ = {};
    step_start_ += time_step;
    notify();
}

double utp_bw::estimate_physical() {
    const size_t earlier_steps = remember(physical_history_, delays_, physical_steps);
    std::array<uint32_t, max_wire_len + 1> least{};
    uint64_t sends = 0;
    fastest_ = larger_ = {};
    for (const delay_step& past : physical_history_) {
        sends += past.msg_send_counts;
        for (const delay_point point : past.least) {
            if (least[point.len] == 0 || point.delay < least[point.len]) least[point.len] = point.delay;
            const bool larger_tie = point.delay == fastest_.delay && point.len > fastest_.len;
            if (fastest_.delay == 0 || point.delay < fastest_.delay || larger_tie) fastest_ = point;
        }
    }

    // Waiting only ever adds to a delay, so the flattest line from the fastest point is the truest.
    uint64_t more_len = 0;
    uint64_t more_delay = 0;
    for (uint32_t len = fastest_.len + least_len_difference; len < least.size(); ++len) {
        if (least[len] == 0) continue;
        if (more_len != 0 && (least[len] - fastest_.delay) * more_len >= (len - fastest_.len) * more_delay) continue;
        larger_ = {len, least[len]};
        more_len = len - fastest_.len;
        more_delay = least[len] - fastest_.delay;
    }
    if (more_delay == 0 || sends < least_sends_per_step * earlier_steps) return 0;
    bw_ph_calc_ = real(more_len) / real(more_delay);
    return ladder(bw_ph_calc_);
}

double utp_bw::ladder(double rate) {
    const double kbps = rate * kbps_per_rate;
    const auto above = std::upper_bound(ladder_kbps.begin() + 1, ladder_kbps.end() - 1, kbps);
    const auto below = above - 1;
    return rate_of(kbps < (*below + *above) / 2 ? *below : *above);
}

/// The physical estimate remembers the fastest the path has been for two minutes, and a token bucket never shows its
/// rate in it at all. A queue that stands says at once what the path carries now: what reached the peer in this step.
/// Until what waits on our side has drained as well, the estimate neither rises nor lets go.
void utp_bw::follow_congestion() {
    const bool congested = traffic_.arrivals != 0 && traffic_.queueing_us >= congested_queueing_us * traffic_.arrivals;
    if (congested) {
        // A queue that is draining needs no deeper cut, only time, unless much of ours waits behind it.
        const double queueing = real(traffic_.queueing_us) / real(traffic_.arrivals);
        const bool drains = queueing <= draining * queueing_us_ && host_.queue_age_ms(false) < backlog_ms;
        if (congested_steps_ == 0 || !drains) ++congested_steps_;
        queueing_us_ = queueing;
        calm_steps_ = 0;
        ceiling_ = std::max(real(traffic_.msg_ack_len) / real(time_step), least_rate);
        last_congested_ = ceiling_;
        return;
    }
    if (ceiling_ != 0 && host_.queue_age_ms(false) >= backlog_ms) return;
    congested_steps_ = 0;
    ++calm_steps_;
    if (ceiling_ == 0) return;
    const bool near = ceiling_ >= near_last_queue * last_congested_;
    ceiling_ *= 1 + (near ? creep : std::min(ceiling_rise_step * real(calm_steps_), max_ceiling_rise));
    if (ceiling_ >= (bw_ph_ > 0 ? path_limit() : rate_of(ladder_kbps.back()))) ceiling_ = 0;
}

/// False where it knows too little, and assumes.
bool utp_bw::estimate_valid() {
    const size_t earlier_steps = remember(valid_history_, traffic_, valid_steps);
    window_ = {};
    for (const traffic& past : valid_history_) window_.add(past);
    refer_time_ = time_step * valid_history_.size();

    const double sent = real(window_.msg_send_len);
    const double acked = real(window_.msg_ack_len);
    lose_rate_ = sent > acked ? (sent - acked) / sent : 0;
    if (bw_ph_ == 0 || window_.msg_send_counts <= least_sends_per_step * earlier_steps) {
        bw_valid_ = default_rate;
        return false;
    }
    // Without loss the path could carry what it carried while it was busy; the more is lost, the less that says.
    const double while_busy = acked / (sent / bw_ph_ + real(window_.time_cache));
    const double overall = acked / real(refer_time_);
    const double severity = std::min(lose_rate_ / heavy_loss, 1.0);
    const double weight = severity * severity;
    bw_valid_ = std::min((1 - weight) * while_busy + weight * overall, path_limit()) * real(window_.data_len) / sent;
    return true;
}

/// A measured estimate rises at most to twice what arrived, as the physical one may be the speed of a link in front of
/// a slower token bucket. Below a ceiling, while the queue stands, it leaves the pace room to drain what waits, ours
/// and others'.
void utp_bw::keep_below_ceiling(bool measured) {
    if (window_.msg_send_len == 0) return;
    if (measured) bw_valid_ = std::min(bw_valid_, max_rise * real(window_.msg_ack_len) / real(refer_time_));
    if (ceiling_ == 0) return;
    const double user_share = real(window_.data_len) / real(window_.msg_send_len);
    const double fill = std::max(least_fill, 1 - drain_step * real(congested_steps_));
    bw_valid_ = std::min(bw_valid_, ceiling_ * fill * user_share);
}

/// The rung of the ladder may lie above the path, as 512 kbit/s does above one of 400: the measured speed holds too.
double utp_bw::path_limit() const {
    return bw_ph_calc_ > 0 ? std::min(bw_ph_, bw_ph_calc_) : bw_ph_;
}

void utp_bw::set_rate() {
    if (window_.data_len == 0) {
        rate_ = std::numeric_limits<double>::infinity();
        return;
    }
    rate_ = bw_valid_ * real(window_.msg_send_len) / real(window_.data_len) / pace_usage;
    if (bw_ph_ > 0) rate_ = std::min(rate_, path_limit());
    // What the path delivered: a backlog drains as fast as it can, and no faster.
    if (ceiling_ != 0) rate_ = bw_ph_ > 0 ? std::min(ceiling_, path_limit()) : ceiling_;
    rate_ = std::max({rate_, rate_of(host_.committed_kbps()), least_rate});
}

bool utp_bw::may_send() const {
    return real(host_.now_us() - step_start_) >= real(traffic_.msg_send_len) / rate_;
}

void utp_bw::notify() {
    const uint32_t kbps = kbps_of(bw_valid_);
    const uint32_t change = std::max(kbps, notified_kbps_) - std::min(kbps, notified_kbps_);
    if (change < least_change_kbps || uint64_t{change} * 10 < notified_kbps_) return;
    P2P_TRACE(*this, "@_bw__notify",
              "len_1:%u, len_2:%u, time_1:%u, time_2:%u, msg_send_counts:%u, msg_send_len:%u, data_len:%u, "
              "time_cache:%u, lose_rate:%f, refer_time:%u, urgent_send_speed:%d, normal_send_speed:%d, bw_ph:%f, "
              "bw_ph_calc:%f, bw_valid:%f, notify_bw:%u, delay_max:%u on_notify( %u )",
              fastest_.len, larger_.len, fastest_.delay, larger_.delay, shown(window_.msg_send_counts),
              shown(window_.msg_send_len), shown(window_.data_len), shown(window_.time_cache), lose_rate_,
              shown(refer_time_), host_.speeds().urgent_send, host_.speeds().normal_send, bw_ph_, bw_ph_calc_,
              bw_valid_, notified_kbps_, host_.queue_age_ms(false), kbps);
    notified_kbps_ = kbps;
    host_.on_bandwidth(kbps);
}

std::string utp_bw::status() const {
    const double send_speed = refer_time_ == 0 ? 0 : real(window_.msg_send_len) / real(refer_time_);
    return host_.speeds().text() + format(
                                       "\nbw_ph = %ukbps\nbw_valid = %ukbps\nbw_notify = %ukbps\nsend_speed = %ukbps\n"
                                       "max_send_speed = %ukbps\nlose = %s",
                                       kbps_of(bw_ph_), kbps_of(bw_valid_), notified_kbps_, kbps_of(send_speed),
                                       kbps_of(rate_), fixed_text(lose_rate_).c_str());
}

/// One file and one count serve the whole process, under the transport's lock.
void utp_bw::dump(const std::string& line) const {
    static os::stream file;
    static uint32_t lines = 0;
    if (lines >= trace_.line_limit) return;
    if (!file) file = os::open_stream(trace_.file, "ab");
    if (!file) {
        P2P_ERR(*this, "@_bw__dump", "fopen fail");
        return;
    }
    std::fputs(line.c_str(), file.get());
    if (++lines == trace_.line_limit) file.reset();
}

}  // namespace jme
