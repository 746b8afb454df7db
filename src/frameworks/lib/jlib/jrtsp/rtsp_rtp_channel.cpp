/*
 * Converts one track between media samples and RTP packets, in both directions, and keeps the
 * counters behind its RTCP reports. On the way out, packetize either encodes a sample or hands a
 * ready RTP packet to forward; both number their packets from next_, so the peer sees one
 * continuous sequence. On the way in, receive feeds packets to the H.264 or AAC decoder and passes
 * finished units to a callback, with times from clock_. note_sent must follow a successful send,
 * since sender_report reads its totals, while receive and receive_rtcp gather what receiver_report
 * needs.
 */
#include "jrtsp/rtsp_rtp_channel.h"

#include <algorithm>
#include <random>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/text/basex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_rtp_channel");

namespace jme {
namespace {

constexpr uint32_t video_clock_rate = 90'000;
constexpr uint32_t default_audio_clock_rate = 16'000;
constexpr uint8_t max_payload_type = 127;
constexpr int32_t us_per_ms = 1000;

/// Parameter sets and the like that wait for their picture; more would be no stream's.
constexpr size_t max_units_ahead = 16 << 10;

// Coded slices are NAL types 1 to 5 in H.264, so a sample that holds only an SPS (7), a PPS (8) or
// SEI (6) has no picture.
bool h264_has_picture(byte_span sample) {
    return std::ranges::any_of(h264_nal_units(sample), [](byte_span unit) {
        const uint8_t type = h264_nal_type(unit);
        return type >= h264_nal_slice && type <= h264_nal_idr;
    });
}

// An rtpmap rate counts for audio only. A missing map or a rate of 0 gives the default, so the
// clock never gets a zero rate.
uint32_t clock_rate_of(const sdp_media& description, rtsp_media media) {
    if (media != rtsp_media::audio) return video_clock_rate;
    const uint32_t rate = sdp_media_rtpmap(description).value_or(sdp_rtpmap{}).clock_rate;
    return rate > 0 ? rate : default_audio_clock_rate;
}

// Each length falls back on its own, so a description that states only one of them keeps the usual
// values for the others.
rtp_aac_layout layout_of(const sdp_media& description) {
    const auto length = [&](std::string_view name) {
        return parse_unsigned<uint8_t>(sdp_media_format_param(description, name).value_or(""));
    };
    constexpr rtp_aac_layout usual;
    return {length("sizelength").value_or(usual.size_length), length("indexlength").value_or(usual.index_length),
            length("indexdeltalength").value_or(usual.index_delta_length)};
}

/// The SPS that "sprop-parameter-sets" gives, if any.
byte_vector described_sps(const sdp_media& description) {
    // The sets are a comma-separated list of Base64 texts, and only the first is read. Text that
    // does not decode gives an empty vector, which read_sps ignores.
    std::string_view sets = sdp_media_format_param(description, "sprop-parameter-sets").value_or("");
    return basex_decode(trim(take_until(sets, ","))).value_or(byte_vector{});
}

// RTP wants the sequence number and SSRC to start at random values. The timestamp is left out here
// because packetize sets it for each sample it encodes.
rtp_header first_header(const sdp_media& description) {
    std::random_device random;
    return {.payload_type = parse_unsigned<uint8_t>(description.format).value_or(0),
            .seq = static_cast<uint16_t>(random()),
            .ssrc = random()};
}

}  // namespace

rtsp_media rtsp_rtp_channel::media_of(const sdp_media& description) {
    const auto payload_type = parse_unsigned<uint8_t>(description.format);
    const auto map = sdp_media_rtpmap(description);
    // The payload type is a 7-bit field in RTP, so nothing above 127 could match a packet. A track
    // without an rtpmap is not identified by its number alone.
    if (!payload_type || *payload_type > max_payload_type || !map) return rtsp_media::other;
    if (description.media == "video" && equals_nocase(map->encoding, sdp_h264_encoding)) return rtsp_media::video;
    if (description.media == "audio" && equals_nocase(map->encoding, sdp_aac_encoding)) return rtsp_media::audio;
    return rtsp_media::other;
}

rtsp_rtp_channel::rtsp_rtp_channel(const sdp_media& description, rtsp_media media)
    : media_(media),
      next_(first_header(description)),
      clock_(clock_rate_of(description, media)),
      audio_(layout_of(description)) {
    if (const sdp_attribute* attribute = sdp_media_find_attr(description, "control")) control = trim(attribute->value);
    const auto map = sdp_media_rtpmap(description);
    // Judged from the description rather than from media, because media_of accepts one AAC
    // encoding name only and the server needs this flag to refuse the track at SETUP.
    latm_sound_ = description.media == "audio" && map && equals_nocase(map->encoding, "MP4A-LATM");
    // Gives decode_times_ its reorder depth before the first picture, for senders that do not
    // repeat the SPS in the stream.
    if (media == rtsp_media::video) read_sps(described_sps(description));
}

// Needs the picture still in video_, so it has to run before rtp_decode_delete. An SPS inside the
// picture is read first, since it already governs this picture's order.
int32_t rtsp_rtp_channel::composition_offset() {
    if (const byte_span sps = h264_nal_units(video_.nal()).find(h264_nal_sps); !sps.empty()) read_sps(sps);
    return decode_times_.composition_offset(clock_.sender_ms(video_.timestamp()), video_.key());
}

/// Senders that repeat the set before each key picture mostly repeat it unchanged.
void rtsp_rtp_channel::read_sps(byte_span sps) {
    if (sps.empty() || std::ranges::equal(sps, sps_)) return;
    // Stored before decoding, so that a set that fails to decode is not tried again at each key
    // picture.
    sps_.assign(sps.begin(), sps.end());
    jfmt_h264_sps found;
    if (jfmt_video_h264_decode_sps(sps, found) != 0) return;
    // The division drops the fraction: a frame of 33,333 us counts as 33 ms.
    decode_times_.set_declared(found.reorder_frames, found.frame_us / us_per_ms);
}

void rtsp_rtp_channel::receive(byte_span data, rtp_timeline& timeline, uint32_t now, const receiver& deliver) {
    const auto packet = rtp_parse(data);
    if (!packet || media_ == rtsp_media::other) return;
    // next_ describes outgoing packets, but its payload type comes from the SDP and so holds for
    // incoming ones too. The flag limits the warning to one for the channel's lifetime.
    if (packet->header.payload_type != next_.payload_type) {
        if (std::exchange(mismatch_logged_, true)) return;
        JME_WARN("rtp channel[%s] meet unknown media type or the rtp data not match the payload[%u].", control.c_str(),
                 packet->header.payload_type);
        return;
    }
    // Comes after the payload type check, so foreign packets do not distort the loss figures.
    note_received(packet->header);
    const auto ms = [&](uint32_t rtp_time) { return clock_.to_ms(rtp_time, timeline, now); };

    if (media_ == rtsp_media::audio) {
        // A packet has one timestamp but may yield several AAC units, so each later unit is placed
        // one frame further on. With 1024 samples a frame at 16 kHz, that is 64 ms.
        uint32_t rtp_time = packet->header.timestamp;
        for (const byte_span unit : audio_.append(*packet)) {
            deliver({rtsp_format::audio, unit, ms(rtp_time)});
            rtp_time += rtp_aac_frame_samples;
        }
        return;
    }

    // The callback gets the decoding time and the offset to the display time: shown at 1000 with
    // offset 80 gives 920. The subtraction is unsigned, so it also holds across a wrap and for a
    // negative offset. The decoder is emptied last, as the delivered unit is read from it.
    const auto deliver_picture = [&] {
        const uint32_t shown = ms(video_.timestamp());
        const int32_t offset = composition_offset();
        deliver({rtsp_format::video_nal, video_.nal(), shown - static_cast<uint32_t>(offset), video_.key(), offset});
        rtp_decode_delete(video_);
    };
    // A packet of the next picture first pushes out the one still held, which covers a lost last
    // packet. The same packet may then complete its own picture, so one call can deliver two.
    if (video_.ends_before(*packet)) deliver_picture();
    if (rtp_decode_append(video_, *packet)) deliver_picture();
    // The raw packet is handed on as well, whether or not it completed a picture.
    deliver({rtsp_format::video_rtp, data, ms(packet->header.timestamp), rtp_h264_starts_idr(packet->payload)});
}

// Returns an empty list when nothing is to be sent yet: for parameter sets without a picture, and
// for input that forward drops.
const rtp_packet_list& rtsp_rtp_channel::packetize(byte_span sample, uint32_t timestamp) {
    packets_.clear();
    if (media_ == rtsp_media::video && rtp_looks_like_packet(sample)) {
        forward(sample, timestamp);
        return packets_;
    }
    // Their packets have gone by now.
    if (std::exchange(units_ahead_sent_, false)) units_ahead_.clear();
    // Parameter sets that come alone belong to the picture after them: its time, and its one marker.
    if (media_ == rtsp_media::video && !h264_has_picture(sample)) {
        // Going over the limit discards what was waiting, not the new sample. With 16,000 bytes
        // held, 500 more would pass 16,384, so only the 500 remain.
        if (units_ahead_.size() + sample.size() > max_units_ahead) units_ahead_.clear();
        units_ahead_.insert(units_ahead_.end(), sample.begin(), sample.end());
        return packets_;
    }
    next_.timestamp = clock_.to_rtp(timestamp);
    if (media_ == rtsp_media::video) {
        // The packets may still refer to units_ahead_, so it cannot be cleared here. The flag
        // leaves that to a later call.
        units_ahead_sent_ = !units_ahead_.empty();
        rtp_encode_create_packet(packets_, next_, rtp_video_mtu, sample, units_ahead_);
    } else {
        rtp_aac_encode(packets_, next_, sample);
    }
    // Wraps at 16 bits as RTP expects: four packets from 65,534 leave the next number at 2.
    next_.seq += static_cast<uint16_t>(packets_.size());
    return packets_;
}

/// The numbers are shifted rather than counted anew, since the peer must still see a loss from further up.
void rtsp_rtp_channel::forward(byte_span data, uint32_t timestamp) {
    const auto packet = rtp_parse(data);
    if (!packet) return;
    const rtp_header& given = packet->header;
    // A new source gets shifts that make its first packet continue this channel's numbering. With
    // next_.seq at 100 and a given 65,000, the shift is 636 modulo 65,536, and a given 65,002
    // becomes 102.
    if (!forwarding_ || forwarding_->source != given.ssrc) {
        forwarding_ = {given.ssrc, static_cast<uint16_t>(next_.seq - given.seq),
                       clock_.shift_to(given.timestamp, timestamp)};
    }
    if (rtp_h264_is_parameter_set(packet->payload)) {
        JME_TRACE("rtp channel[%s] ignore sps|pps.", control.c_str());
        // Closes the gap that the dropped packet would leave, so the peer does not take it for a
        // loss. If 65,001 is dropped in that example, 65,002 goes out as 101.
        --forwarding_->seq_shift;
        return;
    }
    // Payload type and SSRC stay this channel's own; marker, number and time follow the source.
    rtp_header header = next_;
    header.marker = given.marker;
    header.seq = given.seq + forwarding_->seq_shift;
    header.timestamp = given.timestamp + forwarding_->time_shift;
    // The payload is not rebuilt but refers to the caller's sample, which must outlive the
    // sending.
    packets_.push_back({header, {}, packet->payload});
    next_.seq = header.seq + 1;
}

}  // namespace jme

namespace jme {

// Kept apart from packetize because a packetized sample may still be dropped. RTCP counts payload
// octets, hence the header is taken off.
void rtsp_rtp_channel::note_sent(const rtp_packet_list& packets) {
    for (const rtp_out_packet& packet : packets) {
        ++sent_packets_;
        sent_octets_ += static_cast<uint32_t>(packet.size() - rtp_header::size);
    }
}

// The RTP time is computed for media_ms, so that it and the wall clock time name the same moment.
byte_vector rtsp_rtp_channel::sender_report(uint32_t media_ms, ntp_time now) const {
    return rtcp_write_sender_report({next_.ssrc, now, clock_.rtp_at(media_ms), sent_packets_, sent_octets_});
}

void rtsp_rtp_channel::note_received(const rtp_header& header) {
    // A changed SSRC is a new sender with its own numbering, so the statistics start afresh.
    if (received_ == 0 || header.ssrc != source_) {
        source_ = header.ssrc;
        first_seq_ = highest_seq_ = header.seq;
        received_ = expected_reported_ = received_reported_ = 0;
    }
    ++received_;
    // The signed 16-bit difference handles the wrap: after 65,535, number 2 is 3 ahead and the
    // highest becomes 65,538. Late packets and duplicates come out at zero or below and only raise
    // received_.
    const auto ahead = static_cast<int16_t>(header.seq - static_cast<uint16_t>(highest_seq_));
    if (ahead > 0) highest_seq_ += static_cast<uint32_t>(ahead);
}

bool rtsp_rtp_channel::receive_rtcp(byte_span data, rtp_timeline& timeline, uint32_t now) {
    const rtcp_summary summary = rtcp_parse(data);
    // Before the first RTP packet the source is unknown, so a report from any sender is taken.
    // Afterwards only the current source may move the clock.
    if (summary.sender && (received_ == 0 || summary.sender->ssrc == source_)) {
        last_sr_ = ntp_middle(summary.sender->ntp);
        last_sr_tick_ = now;
        if (media_ != rtsp_media::other) clock_.on_sender_report(*summary.sender, timeline, now);
    }
    return summary.bye;
}

// Each call closes a reporting interval, so calling it for anything but a report to be sent would
// lose that interval's losses.
byte_vector rtsp_rtp_channel::receiver_report(uint32_t now) {
    if (received_ == 0) return rtcp_write_receiver_report(next_.ssrc, std::nullopt);
    const uint32_t expected = highest_seq_ - first_seq_ + 1;
    const uint32_t expected_now = expected - std::exchange(expected_reported_, expected);
    const uint32_t received_now = received_ - std::exchange(received_reported_, received_);
    // Duplicates can make more packets arrive than were expected; the unsigned difference would
    // then wrap to a huge loss.
    const uint32_t lost_now = expected_now > received_now ? expected_now - received_now : 0;
    // RTCP wants this delay in units of 1/65,536 s, so 500 ms becomes 32,768. The 64-bit step
    // keeps the shift from overflowing once the delay passes 65,535 ms.
    const uint32_t since_sr = last_sr_ == 0 ? 0 : static_cast<uint32_t>((uint64_t{now - last_sr_tick_} << 16) / 1000);
    // The loss fraction is in 256ths: 2 lost of 10 gives 51. A total loss gives 256, which is
    // capped at 255 because it would become 0 in eight bits.
    return rtcp_write_receiver_report(
        next_.ssrc,
        rtcp_report_block{.source = source_,
                          .fraction_lost = static_cast<uint8_t>(
                              expected_now == 0 ? 0 : std::min<uint32_t>(lost_now * 256 / expected_now, 255)),
                          .lost = expected > received_ ? expected - received_ : 0,
                          .highest_seq = highest_seq_,
                          .last_sr = last_sr_,
                          .since_last_sr = since_sr});
}

}  // namespace jme
