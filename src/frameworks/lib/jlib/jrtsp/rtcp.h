// RTCP (RFC 3550): the reports that tie a track's RTP time to the wall clock, and say how well packets arrive.
// Bytes in, bytes out; pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "jcore/container/bytes.h"

namespace jme {

/// Seconds since 1900 in the upper 32 bits, their fraction in the lower.
using ntp_time = uint64_t;

ntp_time ntp_from_unix_us(int64_t unix_us);

inline ntp_time ntp_add_ms(ntp_time time, uint32_t ms) {
    return time + ((uint64_t{ms} << 32) + 500) / 1000;
}

/// `later` - `earlier`, in milliseconds; negative when `later` is not.
int64_t ntp_diff_ms(ntp_time later, ntp_time earlier);

/// The middle 32 bits, as the "last SR" field of a report block takes them.
inline uint32_t ntp_middle(ntp_time time) {
    return static_cast<uint32_t>(time >> 16);
}

struct rtcp_sender_info {
    uint32_t ssrc = 0;
    ntp_time ntp = 0;
    uint32_t rtp_time = 0;  ///< the same instant on the track's RTP clock
    uint32_t packets = 0;
    uint32_t octets = 0;  ///< of payload
};

/// What a receiver says about one source.
struct rtcp_report_block {
    uint32_t source = 0;
    uint8_t fraction_lost = 0;  ///< since the last report, in 1/256
    uint32_t lost = 0;          ///< in all; 24 bits
    uint32_t highest_seq = 0;   ///< with the count of wrap-arounds in the upper 16 bits
    uint32_t jitter = 0;
    uint32_t last_sr = 0;        ///< `ntp_middle` of the last sender report, or 0
    uint32_t since_last_sr = 0;  ///< in 1/65536 s
};

/// A compound packet: a sender report and our name.
byte_vector rtcp_write_sender_report(const rtcp_sender_info& info);

/// A compound packet: a receiver report of one source, or of none while nothing has come, and our name.
byte_vector rtcp_write_receiver_report(uint32_t ssrc, const std::optional<rtcp_report_block>& block);

/// A compound packet: an empty receiver report and a goodbye, for a stream that ends.
byte_vector rtcp_write_bye(uint32_t ssrc);

/// What a compound packet holds, as far as it is understood. Malformed parts end the reading.
struct rtcp_summary {
    std::optional<rtcp_sender_info> sender;  ///< the first sender report
    bool bye = false;
    bool valid = false;  ///< at least one whole packet of version 2
};

rtcp_summary rtcp_parse(byte_span data);

}  // namespace jme
