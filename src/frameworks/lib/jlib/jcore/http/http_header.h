// The start line and header fields of an HTTP/1.x or RTSP/1.0 message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jme {

// clang-format off
#define JME_HTTP_HEADERS(X) \
    X(start_line) X(cache_control) X(connection) X(date) X(pragma) X(trailer) X(transfer_encoding) X(upgrade) X(via) \
    X(warning) X(accept) X(accept_charset) X(accept_encoding) X(accept_language) X(authorization) X(expect) X(from) \
    X(host) X(if_match) X(if_modified_since) X(if_none_match) X(if_range) X(if_unmodified_since) X(max_forwards) \
    X(proxy_authorization) X(range) X(referer) X(te) X(user_agent) X(accept_ranges) X(age) X(etag) X(location) \
    X(proxy_authenticate) X(retry_after) X(server) X(vary) X(www_authenticate) X(allow) X(content_encoding) \
    X(content_language) X(content_length) X(content_location) X(content_md5) X(content_range) X(content_type) \
    X(expires) X(last_modified) X(extension_header) X(cookie) X(set_cookie) X(http_x_forwarded_for) X(session) \
    X(transport) X(rtp_info) X(cseq) X(public) X(x_sessioncookie) X(method) X(params)
// clang-format on

/// The fields that are indexed: `ehmht_cseq`, `ehmht_content_type` and so on.
enum http_header_id {
#define JME_HTTP_HEADER_ID(name) ehmht_##name,
    JME_HTTP_HEADERS(JME_HTTP_HEADER_ID)
#undef JME_HTTP_HEADER_ID
        ehmht_counts
};

/// Why the last header or message that this thread parsed was refused. The parser writes no line of its own: the
/// layer that reads from the peer says it once, with the peer's address.
const std::string& http_parse_failure();
void set_http_parse_failure(std::string reason);

struct http_field {
    std::string_view name;
    std::string_view value;
};

/// For "GET /live/a.sdp?x=1 HTTP/1.1": path "/live/a", ext ".sdp", query "?x=1".
struct http_request_line {
    std::string_view method, uri, path, ext, query, version;
};

struct http_status_line {
    std::string_view version, status_text, reason;
    int status = 0;
};

/// Views into the text that was parsed.
struct http_header {
    static constexpr size_t max_size = 4096;
    static constexpr size_t max_fields = 64;

    bool response = false;
    http_request_line request;       ///< unless it is a response
    http_status_line status;         ///< if it is one
    std::vector<http_field> fields;  ///< in order; the first has no name and holds the start line
    int32_t content_length = -1;     ///< -1 when the message does not say

    /// The value of the last field of that name, in any letter case; empty when there is none.
    std::string_view field(http_header_id id) const;
    std::string_view field(std::string_view name) const;

private:
    friend class http_header_parser;

    std::array<uint8_t, ehmht_counts> known_{};
};

/// Parses a header as it arrives. The result does not depend on how the text was split.
class http_header_parser {
public:
    enum class progress { needs_more, complete, malformed };

    /// `text` is all that has arrived; it must not move between calls.
    progress parse(std::string_view text, http_header& header);

    /// The bytes taken so far; the header's size once it is complete.
    size_t position() const { return position_; }

private:
    static bool add_field(std::string_view line, http_header& header);

    size_t position_ = 0;
    size_t scanned_ = 0;
};

}  // namespace jme
