/*
 * Gathers a stream's SPS and PPS, first from the SDP and then from samples while either is
 * missing. Sets that decode as hexadecimal text are held back as a candidate and `format_` stays
 * empty, so `read_sample` goes on looking. An in-band SPS or PPS equal to the candidate's makes
 * the decoded pair the format; otherwise the in-band sets stand and `from_sdp_` remains false.
 */
#include "frtsp/frtsp_parameter_sets.h"

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jmedia_format/video_h264.h"
#include "jsdp/sdp_h264.h"

JME_LOG_TAG("media.channels.frtsp.frtsp_parameter_sets");

namespace jme {
namespace {

bool decode_hex(byte_span text, byte_vector& set) {
    // Sized before decoding, as two digits make one byte: the text "6742" becomes the bytes 0x67
    // 0x42. Text of odd length is refused.
    set.resize(text.size() / 2);
    return text.size() % 2 == 0 && pack_hex2bin(set, text_of(text)) > 0;
}

std::optional<video_h264_fmt> try_hex_sps_pps(const video_h264_fmt& given) {
    video_h264_fmt decoded;
    if (!decode_hex(given.sps, decoded.sps) || !decode_hex(given.pps, decoded.pps)) return std::nullopt;
    return decoded;
}

// What is found stays in `format`, so the SPS may come in one sample and the PPS in a later one.
// An oversized set ends the scan but keeps those stored before it.
void collect_sps_pps_from_h264s(video_h264_fmt& format, byte_span sample) {
    for (const byte_span nal : h264_nal_units(sample)) {
        const int type = h264_nal_type(nal);
        if (type != h264_nal_sps && type != h264_nal_pps) continue;
        if (nal.size() > video_h264_fmt::max_parameter_set) {
            JME_ERR("collect_sps_pps_from_h264s() failed when sps len[%zu] overflow.", nal.size());
            return;
        }
        (type == h264_nal_sps ? format.sps : format.pps) = to_vector(nal);
    }
}

}  // namespace

void frtsp_parameter_sets::read_sdp(std::string_view sdp) {
    video_h264_fmt given;
    if (get_sps_pps(sdp, given) != 0) {
        JME_ERR("frtsp_recv_conn_on_media_data() failed when get_sps_pps().");
        return;
    }
    hexadecimal_ = try_hex_sps_pps(given);
    if (hexadecimal_) return;
    format_ = std::move(given);
    from_sdp_ = known();
}

void frtsp_parameter_sets::read_sample(byte_span sample) {
    if (known()) return;
    collect_sps_pps_from_h264s(format_, sample);
    // One matching set is enough to confirm the pair, so the other need not have arrived yet.
    if (hexadecimal_ && (format_.sps == hexadecimal_->sps || format_.pps == hexadecimal_->pps)) {
        JME_WARN("frtsp_recv_conn_on_media_data() somebody send rtsp data with none-stand sps|pps data.");
        format_ = *hexadecimal_;
        from_sdp_ = true;
    }
}

}  // namespace jme
