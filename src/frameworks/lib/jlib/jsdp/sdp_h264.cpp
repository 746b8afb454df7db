#include "jsdp/sdp_h264.h"

#include "jcore/log/printf_ex.h"
#include "jcore/text/basex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jmedia_format/audio_aac.h"
#include "jsdp/sdp.h"

JME_LOG_TAG("lib.jlib.jsdp.sdp_h264");

namespace jme {
namespace {

constexpr std::string_view parameter_sets_key = "sprop-parameter-sets=";

/// The NAL header, then profile, constraint flags and level.
constexpr size_t min_sps_size = 4;

/// Channel configuration 7 is "7.1"; the others are counts.
int channel_count(const jfmt_aac_config& config) {
    return config.channels == 7 ? 8 : std::max<int>(config.channels, 1);
}

std::string base64(byte_span data) {
    return basex_encode(data, basex_pad).value_or("");
}

std::string video_part(const sdp_h264_info& info) {
    const int type = info.video_payload_type;
    const std::string frame_rate = info.frame_rate > 0 ? format("a=framerate:%d\r\n", info.frame_rate) : "";
    return format(
        "m=video 0 RTP/AVP %d\r\na=rtpmap:%d H264/90000\r\n%s"
        "a=fmtp:%d profile-level-id=%02X%02X%02X; packetization-mode=1; sprop-parameter-sets=%s,%s\r\n"
        "a=control:trackID=1\r\n",
        type, type, frame_rate.c_str(), type, info.sps[1], info.sps[2], info.sps[3], base64(info.sps).c_str(),
        base64(info.pps).c_str());
}

std::string audio_part(const sdp_h264_info& info, const jfmt_aac_config& config) {
    const int type = info.audio_payload_type;
    return format(
        "m=audio 0 RTP/AVP %d\r\na=rtpmap:%d mpeg4-generic/%u/%d\r\n"
        "a=fmtp:%d streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=%s\r\n"
        "a=control:trackID=2\r\n",
        type, type, config.sample_rate, channel_count(config), type, pack_bin2hex(info.config).c_str());
}

std::optional<byte_vector> read_parameter_set(std::string_view text, const char* name) {
    auto set = basex_decode(text);
    if (set && set->size() <= video_h264_fmt::max_parameter_set) return set;
    JME_ERR("get_sps_pps() failed with overflow %s.", name);
    return std::nullopt;
}

std::optional<std::string_view> find_aac_config(const sdp_session& session) {
    for (const sdp_media& media : session.medias) {
        const auto map = sdp_media_rtpmap(media);
        if (media.media != "audio" || (map && !equals_nocase(map->encoding, sdp_aac_encoding))) continue;
        if (const auto config = sdp_media_format_param(media, "config")) return config;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sdp_h264_create(const sdp_h264_info& info) {
    const bool video = !info.sps.empty() && !info.pps.empty();
    const bool audio = !info.config.empty();
    jfmt_aac_config config;
    if ((video && info.sps.size() < min_sps_size) ||
        (audio && jfmt_audio_aac_config_decode(info.config, config) != 0)) {
        JME_ERR("sdp_h264_create(sps[%zu], config[%zu]) failed with invalid param.", info.sps.size(),
                info.config.size());
        return std::nullopt;
    }
    // Our packets carry the 13-bit sizes of "AAC-hbr"; "c=" and "t=" say what unicast RTSP always means.
    std::string text = format("v=0\r\no=%.*s 0 0 IN IP4 0.0.0.0\r\ns=%.*s\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n",
                              JME_SV(info.origin), JME_SV(info.session_name));
    if (video) text += video_part(info);
    if (audio) text += audio_part(info, config);
    return text;
}

int get_sps_pps(std::string_view text, video_h264_fmt& fmt) {
    const size_t key = text.find(parameter_sets_key);
    if (key == std::string_view::npos) {
        JME_ERR("get_sps_pps() failed not found.");
        return -1;
    }
    text.remove_prefix(key + parameter_sets_key.size());
    const size_t end = text.find_first_of(";\r\n");
    if (end == std::string_view::npos) return -2;

    std::string_view sets = text.substr(0, end);
    auto sps = read_parameter_set(take_until(sets, ","), "sps");
    auto pps = read_parameter_set(take_until(sets, ","), "pps");
    if (!sps || !pps) return -2;
    if (!sps->empty()) fmt.sps = std::move(*sps);
    if (!pps->empty()) fmt.pps = std::move(*pps);
    return 0;
}

int get_audio_config(std::string_view text, audio_aac_fmt& fmt) {
    const auto session = sdp_create(text);
    const auto digits = session ? find_aac_config(*session) : std::nullopt;
    if (!digits) return -1;

    std::array<uint8_t, audio_aac_fmt::max_dec_spec> config;
    const int size = pack_hex2bin(config, std::string(digits->size() % 2, '0').append(*digits));
    if (size <= 0) return -1;
    fmt.dec_spec.assign(config.begin(), config.begin() + size);
    return 0;
}

}  // namespace jme
