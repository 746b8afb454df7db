/*
 * Makes and reads the short texts in RTSP messages. Codes, times and multi-line texts become
 * phrases, dates and folded values; header values are cut up with split and take_until, which
 * returns the part before a separator and moves its argument past it, so the order of reads
 * matters. rtsp_parse_target takes the login out of a URL, checks what remains and makes the login
 * a header line. rtsp_parse_session and rtsp_parse_rtp_info return views into their input, which
 * must outlive the result.
 */
#include "jrtsp/rtsp_text.h"

#include <algorithm>

#include "jcore/net/url.h"
#include "jcore/text/basex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/clock.h"

namespace jme {
namespace {

struct status_entry {
    int code;
    const char* text;
};

constexpr status_entry statuses[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {420, "Bad Extension"},
    {450, "Invalid Parameter"},
    {451, "Parameter Not Understood"},
    {452, "Conference Not Found"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid In This State"},
    {456, "Header Field Not Valid for Resource"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {461, "Unsupported transport"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "RTSP Version Not Supported"},
    {551, "Option not supported"},
    {911, "Extended Error:"},
};

// Leading blanks go from each line, so "a\r\n b" unfolds to "a\r\nb". No separator is added while
// the result is still empty, so none can lead it.
std::string join_lines(std::string_view text, std::string_view separator) {
    std::string joined;
    for (const std::string_view line : split(text, "\r\n")) {
        if (!joined.empty()) joined += separator;
        joined += trim_left(line);
    }
    return joined;
}

std::string authorization_line(std::string_view user_name, std::string_view password) {
    if (user_name.empty() && password.empty()) return {};
    const std::string credentials = std::string(user_name) + ':' + std::string(password);
    return "Authorization: Basic " + basex_encode(bytes_of(credentials), basex_pad).value_or("") + "\r\n";
}

/// They end at the last '@' before the path, or the tail of a password that holds one would pass for the host.
std::string cut_credentials(std::string& url) {
    const std::string_view rest = url_parse(url).value_or(url_parts{}).rest;
    const size_t at = rest.substr(0, rest.find('/')).rfind('@');
    if (at == std::string_view::npos) return {};
    std::string credentials(rest.substr(0, at));
    // `rest` is the tail of `url`, so the size difference is where it starts. For a rest of
    // "u:p@ss@h/a", `at` is 6 and seven characters go, leaving "h/a". The credentials are copied
    // first because `rest` views the text that changes here.
    url.erase(url.size() - rest.size(), at + 1);
    return credentials;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// A URL can carry an '@', ':' or '/' of a user name or password only as an escape. A '%' that starts none stays.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a final "%4" stays as it is. Decoded output is
        // not read again: "%2540" gives "%40", not "@".
        const int high = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        decoded += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return decoded;
}

bool fits_request_line(std::string_view url) {
    // A blank or control character would split the request line or end it early. Bytes are
    // compared unsigned, so those from 0x80 up pass.
    return std::ranges::all_of(bytes_of(url), [](uint8_t c) { return c > ' '; });
}

}  // namespace

bool rtsp_names_sdp(std::string_view field) {
    if (field.find(',') != std::string_view::npos) return false;
    return equals_nocase(trim(take_until(field, ";")), rtsp_sdp_type);
}

const char* rtsp_status_text(int code) {
    const auto* found = std::ranges::find(statuses, code, &status_entry::code);
    return found == std::end(statuses) ? "" : found->text;
}

std::string rtsp_date_text(int64_t seconds) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A time that cannot be converted becomes a zeroed calendar, whose indexes still fit both
    // tables; the text is then "Sun, 00 Jan 1900 00:00:00 GMT".
    const std::tm time = os::utc_calendar(seconds).value_or(std::tm{});
    return format("%s, %02d %s %04d %02d:%02d:%02d GMT", days[time.tm_wday], time.tm_mday, months[time.tm_mon],
                  time.tm_year + 1900, time.tm_hour, time.tm_min, time.tm_sec);
}

std::string rtsp_control_url(std::string_view base, std::string_view control) {
    if (control.empty() || control == "*") return std::string(base);
    if (!url_parse(control)->scheme.empty()) return std::string(control);
    return std::string(base) + (base.ends_with('/') ? "" : "/") + std::string(control);
}

std::string rtsp_fold_lines(std::string_view text) {
    // The blank after CR LF marks a continuation; without it the next line would read as a header
    // field of its own.
    return join_lines(text, "\r\n ");
}

std::string rtsp_unfold_lines(std::string_view value) {
    return join_lines(value, "\r\n");
}

rtsp_session_field rtsp_parse_session(std::string_view value) {
    rtsp_session_field field{.id = trim(take_until(value, ";"))};
    for (std::string_view param : split(value, ";")) {
        if (!equals_nocase(trim(take_until(param, "=")), "timeout")) continue;
        // A timeout that is zero, malformed or above 65535 seconds leaves the default in place.
        // The largest makes 65,535,000 ms, which fits 32 bits.
        const uint16_t seconds = parse_unsigned<uint16_t>(trim(param)).value_or(0);
        if (seconds > 0) field.timeout_ms = seconds * 1000;
    }
    return field;
}

std::vector<rtsp_rtp_info> rtsp_parse_rtp_info(std::string_view value) {
    std::vector<rtsp_rtp_info> tracks;
    for (std::string_view track : split(value, ",")) {
        rtsp_rtp_info info;
        for (std::string_view param : split(track, ";")) {
            const std::string_view name = trim(take_until(param, "="));
            if (equals_nocase(name, "url")) info.url = trim(param);
            // A missing or malformed time stays empty, which keeps it apart from a real time of 0.
            if (equals_nocase(name, "rtptime")) info.rtptime = parse_unsigned<uint32_t>(trim(param));
        }
        if (!info.url.empty()) tracks.push_back(info);
    }
    return tracks;
}

std::optional<rtsp_target> rtsp_parse_target(const rtsp_session_desc& desc) {
    rtsp_target target{.interleaved = starts_with_nocase(desc.url, "t")};
    target.url = desc.url.substr(target.interleaved ? 1 : 0);
    const std::string credentials = cut_credentials(target.url);
    const auto parts = url_parse(target.url);
    if (!parts || parts->host.empty() || !fits_request_line(target.url)) return std::nullopt;
    if (!parts->port_text.empty() && !parse_unsigned<uint16_t>(parts->port_text)) return std::nullopt;
    target.host = parts->host;
    if (parts->port != 0) target.port = static_cast<uint16_t>(parts->port);

    std::string_view password = credentials;
    // Splitting comes before decoding, so an escaped ':' can be part of the user name: "a%3Ab:c:d"
    // gives "a:b" and "c:d". The password is what this call leaves behind, so it must run first.
    const std::string user_name = percent_decoded(take_until(password, ":"));
    const std::string url_password = percent_decoded(password);
    // Name and password are chosen separately, so one may come from the description and the other
    // from the URL. Those of the description are used without decoding.
    target.authorization =
        authorization_line(desc.user_name.empty() ? std::string_view(user_name) : std::string_view(desc.user_name),
                           desc.password.empty() ? std::string_view(url_password) : std::string_view(desc.password));
    return target;
}

}  // namespace jme
