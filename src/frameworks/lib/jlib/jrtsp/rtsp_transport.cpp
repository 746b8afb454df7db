#include "jrtsp/rtsp_transport.h"

#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

namespace jme {
namespace {

constexpr size_t ssrc_digits = 8;

template <class Number>
bool read_pair(std::string_view text, std::optional<rtp_pair>& pair) {
    const auto first = parse_unsigned<Number>(take_until(text, "-"));
    const auto second = parse_unsigned<Number>(text);
    if (!first || !second) return false;
    pair = {*first, *second};
    return true;
}

bool read_ssrc(std::string_view text, uint32_t& ssrc) {
    if (starts_with_nocase(text, "0x")) text.remove_prefix(2);
    const auto value = parse_unsigned<uint32_t>(text.substr(0, ssrc_digits), 16);
    ssrc = value.value_or(0);
    return value.has_value();
}

bool read_token(std::string_view name, std::string_view value, rtsp_transport& transport) {
    if (value.empty()) {
        if (name == "RTP/AVP" || name == "RTP/AVP/UDP") transport.tcp = false;
        if (name == "RTP/AVP/TCP") transport.tcp = true;
        return true;
    }
    if (name == "client_port") return read_pair<uint16_t>(value, transport.client_port);
    if (name == "server_port") return read_pair<uint16_t>(value, transport.server_port);
    if (name == "interleaved") return read_pair<uint8_t>(value, transport.interleaved);
    if (name == "ssrc") return read_ssrc(value, transport.ssrc);
    return true;
}

}  // namespace

std::optional<rtsp_transport> rtsp_parse_transport(std::string_view header) {
    if (header.empty()) return std::nullopt;
    rtsp_transport transport;
    for (std::string_view token : split(take_until(header, ","), ";")) {
        const std::string_view name = trim(take_until(token, "="));
        if (!read_token(name, trim(token), transport)) return std::nullopt;
    }
    return transport;
}

}  // namespace jme
