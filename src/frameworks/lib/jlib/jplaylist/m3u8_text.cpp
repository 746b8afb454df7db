// Lists to text and back.
#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jplaylist/m3u8.h"
#include "jplaylist/m3u8_date.h"

JME_LOG_TAG("lib.jlib.jplaylist.m3u8");

namespace jme {
namespace {

constexpr std::string_view line_break = "\r\n";
constexpr std::string_view spaces = " ";

m3u8_code tag_type(std::string_view tag) {
    for (int i = 0; i < static_cast<int>(m3u8_code::other); ++i) {
        if (const auto code = static_cast<m3u8_code>(i); m3u8_tag_text(code) == tag) return code;
    }
    return m3u8_code::other;
}

/// Every number of a list has 32 bits.
bool read_number(std::string_view text, auto& number) {
    const std::optional<int64_t> value = str_to_int64(text);
    if (value) number = static_cast<int32_t>(*value);
    return value.has_value();
}

/// `10,title`
bool read_segment_info(std::string_view text, m3u8_item& segment) {
    if (text.find(',') == std::string_view::npos) return true;
    const std::string_view duration = trim(take_until(text, ","), spaces);
    const bool quoted = text.size() >= 2 && text.starts_with('"') && text.ends_with('"');
    segment.title = quoted ? text.substr(1, text.size() - 2) : trim(text, spaces);
    return !duration.empty() && read_number(duration, segment.value);
}

/// Takes a value and its comma off `rest`.
std::string_view take_value(std::string_view& rest) {
    rest = trim_left(rest, spaces);
    if (!rest.starts_with('"')) return trim(take_until(rest, ","), spaces);
    rest.remove_prefix(1);
    const std::string_view value = take_until(rest, "\"");
    take_until(rest, ",");
    return value;
}

/// `PROGRAM-ID=1,BANDWIDTH=64000,CODECS="a,b"`
bool read_variant_info(std::string_view text, m3u8_item& variant) {
    while (!text.empty()) {
        const size_t end = text.find_first_of("=,");
        const bool has_value = end != std::string_view::npos && text[end] == '=';
        const std::string_view name = trim(take_until(text, "=,"), spaces);
        const std::string_view value = has_value ? take_value(text) : std::string_view();
        if (value.empty()) continue;
        if (name == "PROGRAM-ID" && !read_number(value, variant.value)) return false;
        if (name == "BANDWIDTH" && !read_number(value, variant.bandwidth)) return false;
        if (name == "CODECS") variant.codecs = value;
    }
    return true;
}

bool read_attribute(m3u8_item& item) {
    if (item.attribute.empty()) return true;
    switch (item.code) {
        case m3u8_code::segment: return read_segment_info(item.attribute, item);
        case m3u8_code::variant: return read_variant_info(item.attribute, item);
        case m3u8_code::target_duration:
        case m3u8_code::media_sequence: return read_number(item.attribute, item.value);
        case m3u8_code::program_date_time: item.value = m3u8_date_decode(item.attribute); return true;
        default: return true;
    }
}

void push_url(m3u8_list& list, std::string_view url) {
    m3u8_item* last = list.items.empty() ? nullptr : list.items.back().get();
    const bool awaited = last && last->takes_url() && last->url.empty();
    (awaited ? *last : list.append({.code = m3u8_code::segment})).url = url;
}

bool push_line(m3u8_list& list, std::string_view line) {
    if (line.starts_with('#')) {
        const std::string_view tag = take_until(line, ":");
        return read_attribute(
            list.append({.code = tag_type(tag), .tag = std::string(tag), .attribute = std::string(line)}));
    }
    if (line.empty()) {
        list.append({.code = m3u8_code::empty_line});
    } else {
        push_url(list, line);
    }
    return true;
}

std::string attribute_text(const m3u8_item& item) {
    const auto number = static_cast<int32_t>(item.value);
    switch (item.code) {
        case m3u8_code::segment: return format("%d,", number) + item.title;
        case m3u8_code::target_duration:
        case m3u8_code::media_sequence: return std::to_string(number);
        case m3u8_code::program_date_time: return m3u8_date_encode(item.value);
        case m3u8_code::variant:
            return format("PROGRAM-ID=%d,BANDWIDTH=%d", number, item.bandwidth) +
                   (item.codecs.empty() ? "" : ",CODECS=\"" + item.codecs + '"');
        default: return item.attribute;
    }
}

size_t attribute_room(const m3u8_item& item) {
    switch (item.code) {
        case m3u8_code::segment: return 8 + item.title.size();
        case m3u8_code::target_duration:
        case m3u8_code::media_sequence: return 8;
        case m3u8_code::program_date_time: return 27;
        case m3u8_code::variant: return item.codecs.empty() ? 38 : 47 + item.codecs.size();
        default: return item.attribute.empty() ? 0 : 1 + item.attribute.size();
    }
}

void write_item(std::string& text, const m3u8_item& item) {
    if (!item.tag.empty()) {
        text += item.tag;
        if (const std::string attribute = attribute_text(item); !attribute.empty()) text += ':' + attribute;
        if (!item.url.empty()) text += line_break;
    }
    text += item.url;
}

}  // namespace

m3u8_list_ptr m3u8_list_decode(std::string_view text) {
    if (!text.starts_with(m3u8_tag_text(m3u8_code::extm3u))) {
        JME_ERR("m3u8_list_decode(text_len[%zu]) failed with invalid text.", text.size());
        return nullptr;
    }
    auto list = std::make_unique<m3u8_list>();
    while (!text.empty()) {
        const size_t left = text.size();
        std::string_view line = take_until(text, "\n");
        const bool terminated = line.size() < left;
        if (terminated && line.ends_with('\r')) line.remove_suffix(1);
        if (!push_line(*list, line)) {
            JME_ERR("m3u8_list_decode() failed when m3u8__push_line(%.*s).", JME_SV(line.substr(0, 100)));
            return nullptr;
        }
    }
    return list;
}

size_t m3u8_list_encode_get_buf_size(const m3u8_list& list) {
    size_t size = 0;
    for (const auto& item : list.items) {
        size += item->tag.size() + attribute_room(*item) + item->url.size() + 2 * line_break.size();
    }
    return size == 0 ? 0 : size - line_break.size();
}

std::string m3u8_list_encode(const m3u8_list& list) {
    std::string text;
    text.reserve(m3u8_list_encode_get_buf_size(list));
    for (const auto& item : list.items) {
        if (item->index > 0) text += line_break;
        write_item(text, *item);
    }
    return text;
}

}  // namespace jme
