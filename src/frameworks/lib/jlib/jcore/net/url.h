// URLs, split without copying.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jme {

/// Views into the parsed text; what is absent is empty. For "rtmp://me:pw@host:1935/live/cam?x=1#top":
struct url_parts {
    std::string_view scheme;     ///< "rtmp"; only a name that ":/" follows is a scheme
    std::string_view rest;       ///< all after the scheme and its slashes
    std::string_view user;       ///< "me"
    std::string_view password;   ///< "pw"
    std::string_view host;       ///< "host"; an IPv6 address without its brackets
    std::string_view port_text;  ///< "1935"
    uint32_t port = 0;           ///< 0 unless `port_text` is a number; may exceed 65535
    std::string_view path;       ///< "/live/"
    std::string_view file;       ///< "cam?x=1"; it follows `path` directly
};

/// Splits as far as the text goes. Nothing only for an empty text.
std::optional<url_parts> url_parse(std::string_view text);

/// The URL with its password, if it has one, replaced by "***". Every URL that is logged or dumped goes through this.
std::string url_mask_password(std::string_view url);

/// 0 when the URL's host is `domain` or lies below it; -1 unless the domain is shorter than the URL; else -2.
int url_host_in_domain(std::string_view domain, std::string_view url);

/// Tails of a host name; what is absent is empty. For "s.d.com.cn":
struct url_domain {
    std::string_view country;    ///< "cn"
    std::string_view suffix;     ///< "com.cn"
    std::string_view domain;     ///< "d.com.cn"
    std::string_view subdomain;  ///< "s.d.com.cn"
};

url_domain url_get_domain(std::string_view host);

/// Percent-encodes everything but letters and digits.
std::string url_escape(std::string_view text);

}  // namespace jme
