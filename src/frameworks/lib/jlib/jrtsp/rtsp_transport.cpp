/*
 * Turns the text of a Transport header into a list of offers. Commas separate the offers and
 * semicolons the tokens of each, which read_token stores in one rtsp_transport. A single refused
 * token discards its whole offer but leaves the others.
 */
#include "jrtsp/rtsp_transport.h"

#include <utility>

#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

namespace jme {
namespace {

constexpr size_t ssrc_digits = 8;

template <class Number>
bool read_pair(std::string_view text, std::optional<rtp_pair>& pair) {
    // `Number` sets the range, so a channel of 256 fails where a port of 256 passes. Both halves
    // are required: "5000-5001" is read, "5000" alone is refused.
    const auto first = parse_unsigned<Number>(take_until(text, "-"));
    const auto second = parse_unsigned<Number>(text);
    if (!first || !second) return false;
    pair = {*first, *second};
    return true;
}

bool read_ssrc(std::string_view text, uint32_t& ssrc) {
    if (starts_with_nocase(text, "0x")) text.remove_prefix(2);
    // Eight hex digits fill 32 bits; what follows them is not read.
    const auto value = parse_unsigned<uint32_t>(text.substr(0, ssrc_digits), 16);
    ssrc = value.value_or(0);
    return value.has_value();
}

/// Plain RTP to one receiver, the profile first; a secure or multicast offer is one we cannot serve.
bool read_token(std::string_view name, std::string_view value, rtsp_transport& transport, bool first) {
    if (first) {
        transport.tcp = equals_nocase(name, "RTP/AVP/TCP");
        return value.empty() && (transport.tcp || equals_nocase(name, "RTP/AVP") || equals_nocase(name, "RTP/AVP/UDP"));
    }
    if (value.empty()) return !equals_nocase(name, "multicast");
    if (name == "client_port") return read_pair<uint16_t>(value, transport.client_port);
    if (name == "server_port") return read_pair<uint16_t>(value, transport.server_port);
    if (name == "interleaved") return read_pair<uint8_t>(value, transport.interleaved);
    if (name == "ssrc") return read_ssrc(value, transport.ssrc);
    return true;
}

std::optional<rtsp_transport> read_offer(std::string_view offer) {
    rtsp_transport transport;
    bool first = true;
    for (std::string_view token : split(offer, ";")) {
        // The name is taken in a statement of its own because take_until shortens `token`, and the
        // order in which call arguments are evaluated is not fixed.
        const std::string_view name = trim(take_until(token, "="));
        if (!read_token(name, trim(token), transport, std::exchange(first, false))) return std::nullopt;
    }
    // No token was read; without this test an empty offer would pass for plain UDP.
    if (first) return std::nullopt;
    return transport;
}

}  // namespace

std::vector<rtsp_transport> rtsp_parse_transports(std::string_view header) {
    std::vector<rtsp_transport> offers;
    for (const std::string_view offer : split(header, ",")) {
        // Refused offers do not count towards the limit.
        if (auto transport = read_offer(trim(offer)); transport && offers.size() < max_transports) {
            offers.push_back(*transport);
        }
    }
    return offers;
}

std::optional<rtsp_transport> rtsp_parse_transport(std::string_view header) {
    std::vector<rtsp_transport> offers = rtsp_parse_transports(header);
    if (offers.empty()) return std::nullopt;
    return offers.front();
}

}  // namespace jme
