#include "p2p_media/settings.h"

#include <algorithm>
#include <random>

#include "jcore/net/url.h"
#include "jcore/text/numbers.h"
#include "jmedia/plugin.h"

namespace jme::p2p_media {
namespace {

constexpr uint32_t wait_time_ms = 10;

constexpr size_t generated_id_length = 32;
constexpr size_t max_id_prefix = 8;

/// The last letter is never drawn: at the start of an id it marks a relay.
constexpr std::string_view id_alphabet = "01234567890ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string generate_id(bool relay, std::string_view prefix) {
    std::random_device random;
    std::string id(generated_id_length, '\0');
    std::ranges::generate(id, [&] { return id_alphabet[random() % (id_alphabet.size() - 1)]; });
    id.front() = relay ? id_alphabet.back() : id_alphabet.front();
    std::ranges::copy(prefix.substr(0, max_id_prefix), id.begin());
    return id;
}

std::optional<uint16_t> port_or_default(const scheme& traits, int64_t number) {
    if (number < 0 || number > UINT16_MAX) return std::nullopt;
    return number != 0 ? static_cast<uint16_t>(number) : traits.default_port;
}

bool read_proxy_ports(const scheme& traits, const media_params& params, std::vector<uint16_t>& ports) {
    const std::string port_key = key_of(traits.name, "proxy.port");
    const int32_t count = std::min(media_params_get_int(params, key_of(port_key, "counts")), int32_t{UINT16_MAX});
    std::vector numbers{media_params_get_int(params, port_key)};
    for (int32_t i = 1; i < count; ++i) {
        const int32_t number = media_params_get_int(params, key_of(port_key, std::to_string(i)));
        if (number > 0) numbers.push_back(number);
    }
    for (const int32_t number : numbers) {
        const std::optional<uint16_t> port = port_or_default(traits, number);
        if (!port) return false;
        ports.push_back(*port);
    }
    return true;
}

bool read_proxy_ip(const scheme& traits, const media_params& params, uint32_t& ip) {
    const auto text = media_params_get(params, key_of(traits.name, "proxy.ip"));
    const std::optional<uint32_t> given = text ? str_to_ipv4(*text) : 0;
    ip = given.value_or(0);
    return given || !traits.needs_valid_proxy_ip;
}

}  // namespace

video_rates read_factory_rates(const scheme& traits, const media_params& params) {
    return read_plugin_video_rates(params, traits.name);
}

video_rates read_channel_rates(const media_params& params, const video_rates& defaults) {
    return read_video_rates(params, "video", defaults);
}

std::optional<p2p::node_create_param> read_node_settings(const scheme& traits, const media_params& params) {
    const auto text = [&](std::string_view key) {
        return media_params_get(params, key_of(traits.name, key)).value_or("");
    };
    const auto is_set = [&](std::string_view key) {
        return media_params_get_int(params, key_of(traits.name, key)) != 0;
    };
    p2p::node_create_param node{.p2pid = text("id"),
                                .proxy_local = is_set("proxy.local"),
                                .wait_time = wait_time_ms,
                                .idle_wait_time = media_plugin::idle_wait_ms,
                                .send_uniform = is_set("send.uniform"),
                                .max_peer_links = static_cast<uint32_t>(
                                    std::max(media_params_get_int(params, key_of(traits.name, "peer_links.max")), 0))};
    if (node.p2pid.empty()) node.p2pid = generate_id(node.proxy_local, text("id_prefix"));
    if (!node.proxy_local) return node;
    if (!read_proxy_ports(traits, params, node.proxy_port) || !read_proxy_ip(traits, params, node.local_ip)) {
        return std::nullopt;
    }
    return node;
}

std::optional<peer_address> read_peer_address(const scheme& traits, std::string_view url) {
    const std::optional<url_parts> parts = url_parse(url);
    if (!parts || parts->host.empty()) return std::nullopt;
    // From the text, which may be hexadecimal.
    const std::optional<uint16_t> port = port_or_default(traits, str_to_int64(parts->port_text).value_or(0));
    if (!port) return std::nullopt;
    return peer_address{std::string(parts->host), *port};
}

}  // namespace jme::p2p_media
