#include "jcore/http/http_header.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.http");

namespace jme {
namespace {

constexpr size_t npos = std::string_view::npos;

thread_local std::string last_failure;

constexpr std::string_view known_names[] = {
#define JME_HTTP_HEADER_NAME(name) #name,
    JME_HTTP_HEADERS(JME_HTTP_HEADER_NAME)
#undef JME_HTTP_HEADER_NAME
};

bool same_name(std::string_view a, std::string_view b) {
    const auto plain = [](char c) { return c == '-' ? '_' : to_lower(c); };
    return std::ranges::equal(a, b, {}, plain, plain);
}

/// "HTTP/1.1" or "RTSP/1.0", in any letter case.
bool is_version(std::string_view text) {
    return text.size() >= 8 && (starts_with_nocase(text, "HTTP/") || starts_with_nocase(text, "RTSP/")) &&
           is_digit(text[5]);
}

bool is_status_line(std::string_view line) {
    const std::string_view protocol = line.substr(0, 4);
    return is_version(line) && (protocol == "HTTP" || protocol == "http" || protocol == "RTSP" || protocol == "rtsp");
}

/// Where the extension of the last component of `text` begins, or npos.
size_t find_extension(std::string_view text) {
    const size_t mark = text.find_last_of("./\\");
    return mark != npos && text[mark] == '.' ? mark : npos;
}

void split_uri(http_request_line& line) {
    const std::string_view uri = line.uri;
    const size_t mark = uri.find_last_of("?/\\");
    const bool has_query = mark != npos && uri[mark] == '?';
    const bool has_dash_query = mark != npos && !has_query && uri.substr(mark + 1).starts_with('-');
    line.path = has_query || has_dash_query ? uri.substr(0, mark) : uri;

    const std::string_view named = has_query ? trim_right(line.path, "/\\") : uri;
    const size_t dot = find_extension(named);
    if (dot != npos) {
        line.path = uri.substr(0, dot);
        line.ext = named.substr(dot);
    }
    if (has_query) line.query = uri.substr(mark);
    if (has_dash_query) line.query = uri.substr(0, dot).substr(mark + 1);
}

bool parse_request_line(std::string_view text, http_request_line& line) {
    line.method = take_until(text, blanks);
    text = trim_left(text);
    line.uri = take_until(text, blanks);
    line.version = trim_left(text);
    if (line.method.size() < 2) {
        set_http_parse_failure(format("invalid method[%s]", log_bytes(line.method, 32).c_str()));
        return false;
    }
    if (!is_version(line.version)) {
        set_http_parse_failure(format("invalid http-version[%s]", log_bytes(line.version, 32).c_str()));
        return false;
    }
    split_uri(line);
    return true;
}

bool parse_status_line(std::string_view text, http_status_line& line) {
    line.version = take_until(text, blanks);
    line.status_text = take_until(text, blanks);
    line.reason = text;
    line.status = parse_unsigned<uint16_t>(line.status_text).value_or(0);
    if (!is_version(line.version)) {
        set_http_parse_failure(format("invalid http-version[%s]", log_bytes(line.version, 32).c_str()));
    } else if (line.status_text.size() != 3 || line.status < 100 || line.status > 600) {
        set_http_parse_failure(format("invalid status[%s]", log_bytes(line.status_text, 32).c_str()));
    } else if (line.reason.empty()) {
        set_http_parse_failure("missing response reason");
    } else {
        return true;
    }
    return false;
}

bool parse_start_line(std::string_view line, http_header& header) {
    if (line.size() < 6) {
        set_http_parse_failure(format("invalid header-first-line[%s]", log_bytes(line, 32).c_str()));
        return false;
    }
    header.fields.push_back({{}, line});
    header.response = is_status_line(line);
    return header.response ? parse_status_line(line, header.status) : parse_request_line(line, header.request);
}

bool parse_content_length(http_header& header) {
    const std::string_view text = header.field(ehmht_content_length);
    if (text.empty()) return true;
    const auto length = parse_unsigned<uint32_t>(text);
    if (!length || *length > INT32_MAX) {
        set_http_parse_failure(format("invalid content-length[%s]", log_bytes(text, 16).c_str()));
        return false;
    }
    header.content_length = static_cast<int32_t>(*length);
    return true;
}

}  // namespace

const std::string& http_parse_failure() {
    return last_failure;
}

void set_http_parse_failure(std::string reason) {
    last_failure = std::move(reason);
}

std::string_view http_header::field(http_header_id id) const {
    const bool present = id == ehmht_start_line ? !fields.empty() : known_[id] != 0;
    return present ? fields[known_[id]].value : std::string_view();
}

std::string_view http_header::field(std::string_view name) const {
    const auto found = std::find_if(fields.rbegin(), fields.rend(),
                                    [name](const http_field& field) { return same_name(field.name, name); });
    return found == fields.rend() || name.empty() ? std::string_view() : found->value;
}

bool http_header_parser::add_field(std::string_view line, http_header& header) {
    const std::string_view name = trim(take_until(line, ":"));
    const std::string_view value = trim(line);
    if (name.empty() || value.empty()) return true;
    if (header.fields.size() == http_header::max_fields) {
        set_http_parse_failure(
            format("field_counts[%zu >= max(%zu)] overflow", header.fields.size(), http_header::max_fields));
        return false;
    }

    for (size_t id = ehmht_start_line + 1; id < ehmht_counts; ++id) {
        if (same_name(name, known_names[id])) header.known_[id] = static_cast<uint8_t>(header.fields.size());
    }
    header.fields.push_back({name, value});
    return true;
}

http_header_parser::progress http_header_parser::parse(std::string_view text, http_header& header) {
    for (size_t end; (end = text.find('\n', scanned_)) != npos;) {
        std::string_view line = text.substr(position_, end - position_);
        line.remove_suffix(line.ends_with('\r'));
        const bool is_first = header.fields.empty();

        // Only the next character tells whether a field goes on in the next line.
        const bool may_fold = !is_first && !line.empty();
        if (may_fold && end + 1 == text.size()) {
            scanned_ = end;
            return progress::needs_more;
        }
        scanned_ = end + 1;
        if (may_fold && blanks.find(text[scanned_]) != npos) continue;
        position_ = scanned_;

        if (!is_first && line.empty()) return parse_content_length(header) ? progress::complete : progress::malformed;
        if (!(is_first ? parse_start_line(trim(line), header) : add_field(line, header))) return progress::malformed;
    }
    scanned_ = text.size();
    return progress::needs_more;
}

}  // namespace jme
