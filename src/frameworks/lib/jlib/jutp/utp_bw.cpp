#include "jutp/utp_bw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ranges>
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

/// The clocks are aligned so that the first datagram took this long, which keeps faster ones above zero.
constexpr uint32_t first_delay = 1'000'000;

/// A slope between closer lengths would be mostly noise.
constexpr uint32_t least_len_difference = 500;
/// Yet one between lengths this far apart that is twice as flat as a line says that the line is false: waiting only
/// ever makes a line steeper.
constexpr uint32_t refuting_len_difference = 200;
constexpr double refuting_flatness = 2;
constexpr uint64_t least_sends_per_step = 5;
constexpr int64_t max_delay_growth = 1 << 20;

/// A line that would hold the pace at less than this share of what reached the peer in a second is false.
constexpr double refuting_arrivals = 0.8;

/// From this loss on, only what arrived counts.
constexpr double heavy_loss = 0.3;

/// The estimate is meant to fill this much of the pace.
constexpr double pace_usage = 0.7;

/// Datagrams that waited this long on average in a step met a queue that was not draining: the path carries less
/// than it did when the physical estimate was made, or than that estimate says, as behind a token bucket.
constexpr uint64_t congested_queueing_us = 50'000;

/// A queue that overflows drops what comes on top of it, whether or not the delays show it: a stream that began behind
/// a queue that already stood took its delays for the path's own. A step that loses this much more of what the peer
/// reports on than the steps have lately lost met a full queue: more than a path that loses at random ever does in one
/// step.
constexpr double overflow_loss = 0.2;
/// How much of each step's loss the usual loss takes in: it follows a path that loses at random within seconds, so that
/// only a queue that fills on top of that counts.
constexpr double usual_loss_gain = 1.0 / 8;
/// Fewer reports than these in a step are too few to tell a loss from chance.
constexpr uint64_t least_reports_per_step = 20;

/// A queue cuts the pace below what got through: the deeper the cut, the sooner streams that share the queue meet.
constexpr double queue_cut = 0.7;
/// Two cuts in a row bring any stream of ours below what the path carries, so a queue that stands through them is kept
/// by somebody else, as a download keeps it full whatever it is left: further cuts would only hand it the rest.
constexpr uint32_t max_cuts = 2;

/// Each calm step lifts the ceiling by this much more than the one before, up to three times it: gently at first, where
/// the queue last stood, and faster the longer the path stays calm, though never so fast that the next queue bunches
/// the pictures. The lift is the same for every stream through the narrow hop, as they
/// meet its queue together, while each cut takes from each in proportion to what it had: so an unequal split narrows
/// with every queue, whichever stream came first.
constexpr double ceiling_lift = rate_of(8);
constexpr uint32_t max_lift_steps = 3;

/// Each step in a row that the queue stands leaves this much more of the ceiling to drain it, up to three fifths.
constexpr double drain_step = 0.2;
constexpr double least_fill = 0.4;

/// A queue whose mean wait has shrunk by a tenth since the last step is draining.
constexpr double draining = 0.9;

/// Media that has waited this long for its acknowledgement on our side is a backlog.
constexpr uint32_t backlog_ms = 500;

/// Within a step, the estimate may rise to this many times what the path delivered.
constexpr double max_rise = 2;

/// A backlog of ours drains at this many times the room that the pace leaves the estimate.
constexpr double backlog_drain = 2;
/// Of wire bytes for each user byte, the most that the floor counts, as a tunnel that only acknowledges has few.
constexpr double max_wire_share = 4;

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
    if (place == least.end() || place->len != point.len) {
        least.insert(place, {.len = point.len, .delay = point.delay, .delay_sum = point.delay, .samples = 1});
        return;
    }
    place->delay = std::min(place->delay, point.delay);
    place->delay_sum += point.delay;
    ++place->samples;
}

bool utp_bw::delay_step::unsteady() const {
    uint64_t samples = 0;
    uint64_t above_least = 0;
    for (const delay_point& point : least) {
        samples += point.samples;
        above_least += point.delay_sum - uint64_t{point.delay} * point.samples;
    }
    return samples != 0 && above_least >= congested_queueing_us * samples;
}

void utp_bw::traffic::add(const traffic& other) {
    msg_send_counts += other.msg_send_counts;
    msg_send_len += other.msg_send_len;
    msg_ack_len += other.msg_ack_len;
    msg_lost_len += other.msg_lost_len;
    reports += other.reports;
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
    sent_record* record = find_record(msg_seq);
    if (peer_us == 0) {
        if (!record || record->time_arrive || record->lost) return;
        record->lost = true;
        close_steps_before(host_.now_us());
        traffic_.msg_lost_len += record->len;
        ++traffic_.reports;
        return;
    }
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
    delays_.arrived_len += record->len;
    traffic_.msg_ack_len += record->len;
    ++traffic_.reports;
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
    const std::optional<double> loss = step_loss();
    const bool congested = queue_stood() || (loss && *loss >= usual_loss_ + overflow_loss);
    const double before = std::exchange(bw_ph_, estimate_physical(congested));
    // The queueing measured so far assumed another speed: the valid estimate starts again from this step.
    if (before > 0 && bw_ph_ > 0 && before != bw_ph_) valid_history_.clear();
    if (loss) usual_loss_ += usual_loss_gain * (*loss - usual_loss_);
    follow_congestion(congested);
    keep_below_ceiling(estimate_valid());
    set_rate();
    delays_ = {};
    traffic_ = {};
    step_start_ += time_step;
    notify();
}

std::optional<utp_bw::delay_slope> utp_bw::delay_step::slope(uint32_t apart) const {
    const auto fastest = std::ranges::min_element(least, [](const delay_point& a, const delay_point& b) {
        return a.delay < b.delay || (a.delay == b.delay && a.len > b.len);
    });
    if (fastest == least.end()) return std::nullopt;
    // Waiting only ever adds to a delay, so the flattest line from the fastest point is the truest.
    std::optional<delay_slope> flattest;
    for (const delay_point& point : least) {
        if (point.len < fastest->len + apart) continue;
        const delay_slope line{.from = *fastest, .to = point};
        if (!flattest || line.rate() > flattest->rate()) flattest = line;
    }
    return flattest;
}

double utp_bw::delay_slope::rate() const {
    return to.delay > from.delay ? real(to.len - from.len) / real(to.delay - from.delay)
                                 : std::numeric_limits<double>::infinity();
}

/// A queue delays each datagram by what waits ahead of it, not by its size: a step in which one stood or overflowed, or
/// came and went, tells nothing of the slowest hop, and only counts its datagrams. Nor do two lengths from different
/// steps, as a queue may have stood in one and not in the other: as when a stream begins behind another's queue, and
/// its small datagrams later find the path clear while its large ones are held back.
double utp_bw::estimate_physical(bool congested) {
    delay_step step = delays_;
    if (congested || step.unsteady()) step.least.clear();
    const size_t earlier_steps = remember(physical_history_, step, physical_steps);
    uint64_t sends = 0;
    fastest_ = {};
    slope_ = {};
    for (const delay_step& past : physical_history_) {
        sends += past.msg_send_counts;
        for (const delay_point point : past.least) {
            const bool larger_tie = point.delay == fastest_.delay && point.len > fastest_.len;
            if (fastest_.delay == 0 || point.delay < fastest_.delay || larger_tie) fastest_ = point;
        }
    }
    // Newest first, so that each step knows the most that has reached the peer in a second since.
    uint64_t most_arrived = 0;
    double flattest_short = 0;
    for (const delay_step& past : std::ranges::reverse_view(physical_history_)) {
        most_arrived = std::max(most_arrived, past.arrived_len);
        if (const std::optional<delay_slope> short_line = past.slope(refuting_len_difference)) {
            flattest_short = std::max(flattest_short, short_line->rate());
        }
        // The fastest of a step met the least of its queue, and waiting only adds to the longer's delay: the flattest
        // line of all the steps is the truest. Yet a step whose fastest took much longer than the path's fastest, as
        // later steps may show, met a queue that stood throughout, whose coming and going bent its line.
        const std::optional<delay_slope> line = past.slope(least_len_difference);
        if (!line || line->from.delay > fastest_.delay + congested_queueing_us) continue;
        // However a queue bent it, the slowest hop has carried what reached the peer since: a line that would hold the
        // pace well below that is false, and a stream held there could never send the longer datagrams that would show
        // it. A hop that the stream fills may seem to carry a little more than it does, as acknowledgements bunch. Nor
        // does a line stand that a later second's shorter lengths show far too steep, as the small pictures and sound
        // of a stream held there do.
        const double rate = line->rate();
        if (std::min(rate, ladder(rate)) < refuting_arrivals * real(most_arrived) / real(time_step)) continue;
        if (refuting_flatness * rate < flattest_short) continue;
        if (slope_.to.len == 0 || rate > slope_.rate()) slope_ = *line;
    }
    // A longer datagram that took no longer than the fastest says only that the slowest hop is too fast to measure.
    if (slope_.to.len == 0 || std::isinf(slope_.rate()) || sends < least_sends_per_step * earlier_steps) return 0;
    bw_ph_calc_ = slope_.rate();
    return ladder(bw_ph_calc_);
}

double utp_bw::ladder(double rate) {
    const double kbps = rate * kbps_per_rate;
    const auto above = std::upper_bound(ladder_kbps.begin() + 1, ladder_kbps.end() - 1, kbps);
    const auto below = above - 1;
    return rate_of(kbps < (*below + *above) / 2 ? *below : *above);
}

/// Whether the datagrams of this step waited at the narrowest hop as behind a queue that is not draining.
bool utp_bw::queue_stood() const {
    return traffic_.arrivals != 0 && traffic_.queueing_us >= congested_queueing_us * traffic_.arrivals;
}

/// The share of the bytes that the peer reported on in this step that never came; none where it reported too few.
std::optional<double> utp_bw::step_loss() const {
    if (traffic_.reports < least_reports_per_step) return std::nullopt;
    return real(traffic_.msg_lost_len) / real(traffic_.msg_ack_len + traffic_.msg_lost_len);
}

/// The physical estimate remembers the fastest the path has been for two minutes, and a token bucket never shows its
/// rate in it at all. A queue that stands says at once what the path carries now: what reached the peer in this step.
/// Until what waits on our side has drained as well, the estimate leaves room for it.
void utp_bw::follow_congestion(bool congested) {
    if (congested) {
        // A queue that is draining needs no deeper cut, only time, unless much of ours waits behind it.
        const double queueing = traffic_.arrivals == 0 ? 0 : real(traffic_.queueing_us) / real(traffic_.arrivals);
        const bool drains = queueing <= draining * queueing_us_ && host_.queue_age_ms(false) < backlog_ms;
        queueing_us_ = queueing;
        calm_steps_ = 0;
        if (congested_steps_ != 0 && (drains || cuts_ >= max_cuts)) return;
        ++congested_steps_;
        ++cuts_;
        ceiling_ = std::max(queue_cut * real(traffic_.msg_ack_len) / real(time_step), least_rate);
        return;
    }
    cuts_ = 0;
    // While our own messages still wait, the estimate leaves them room; the ceiling lifts all the same, as a pace held
    // where the stream's own media fills it would never let that backlog drain.
    if (ceiling_ == 0 || host_.queue_age_ms(false) < backlog_ms) congested_steps_ = 0;
    ++calm_steps_;
    if (ceiling_ == 0) return;
    ceiling_ += ceiling_lift * real(std::min(calm_steps_, max_lift_steps));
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
    // Never below what the links' least rates cost on the wire, with the headers, acknowledgements and resends that
    // carry them, and room to send what is due: else what they queue waits ever longer, whatever a queue on the path
    // says of others' traffic.
    const double wire_share = std::min(real(window_.msg_send_len) / real(window_.data_len), max_wire_share);
    double floor = rate_of(host_.committed_kbps()) * wire_share / pace_usage;
    if (host_.queue_age_ms(false) >= backlog_ms) floor *= backlog_drain;
    rate_ = std::max({rate_, floor, least_rate});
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
              slope_.from.len, slope_.to.len, slope_.from.delay, slope_.to.delay, shown(window_.msg_send_counts),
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
