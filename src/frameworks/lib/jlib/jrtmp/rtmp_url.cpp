#include "jrtmp/rtmp_url.h"

#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/numbers.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_mod");

namespace jme {
namespace {

constexpr uint16_t default_port = 1935;
constexpr size_t max_full_url_size = 2047;

std::nullopt_t refuse(std::string_view url, const char* reason) {
    JME_ERR("refuse(url[%s]) failed %s.", url_mask_password(url).c_str(), reason);
    return std::nullopt;
}

}  // namespace

std::optional<rtmp_url_info> rtmp_parse_url(std::string_view url) {
    const auto parts = url_parse(url);
    if (!parts) return refuse(url, "when url_parse()");
    if (parts->file.empty()) return refuse(url, "with no stream name");
    const int64_t port = str_to_int64(parts->port_text).value_or(0);
    if (port < 0 || port > UINT16_MAX) return refuse(url, "with invalid port");

    return rtmp_url_info{
        .url = std::string(url),
        .tc_url = (parts->scheme.empty() ? "rtmp://" : "") + std::string(url.data(), parts->file.data()),
        .app = std::string(parts->path),
        .stream = std::string(parts->file),
        .host = std::string(parts->host),
        .port = port != 0 ? static_cast<uint16_t>(port) : default_port};
}

std::optional<std::string> rtmp_full_url(std::string_view app, std::string_view stream) {
    std::string url = app.starts_with('/') ? "" : "/";
    url += app;
    if (!url.ends_with('/')) url += '/';
    url += stream;
    if (url.size() <= max_full_url_size) return url;
    JME_ERR("rtmp__ctl_get_full_url() failed with more than %zu characters.", max_full_url_size);
    return std::nullopt;
}

}  // namespace jme
