#include "jmedia/params.h"

#include <algorithm>

#include "jcore/container/bytes.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view whitespace = " \t\r\n";

// A backslash and a letter of the first stand for the byte at the same place in the second.
constexpr std::string_view escape_letters = "0\\nrst";
constexpr std::string_view escaped_bytes = "\0\\\n\r \t"sv;

/// An escape and the final NUL.
constexpr size_t room_for_value_byte = 3;

bool answers_with_newest(std::string_view key) {
    return key == "name" || key == "src";
}

std::string unescape(std::string_view text) {
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool escape = text[i] == '\\' && i + 1 < text.size();
        const size_t known = escape ? escape_letters.find(text[i + 1]) : std::string_view::npos;
        if (known == std::string_view::npos) {
            value += text[i];
        } else {
            value += escaped_bytes[known];
            ++i;
        }
    }
    return value;
}

bool write_escaped(span_writer& out, std::string_view value) {
    for (const char byte : value) {
        if (out.remaining() < room_for_value_byte) return false;
        if (const size_t known = escaped_bytes.find(byte); known != std::string_view::npos) {
            out.u8('\\').u8(escape_letters[known]);
        } else {
            out.u8(byte);
        }
    }
    return true;
}

}  // namespace

media_params::media_params(const media_params& other) {
    for (media_param& pair : other.pairs()) append(pair.key, std::move(pair.value));
}

media_params& media_params::operator=(media_params other) {
    const std::lock_guard lock(mutex_);
    ring_.swap(other.ring_);
    return *this;
}

std::vector<media_param> media_params::pairs() const {
    const std::lock_guard lock(mutex_);
    return {ring_.begin(), ring_.end()};
}

size_t media_params::size() const {
    const std::lock_guard lock(mutex_);
    return ring_.size();
}

void media_params::append(std::string_view key, std::string value) {
    const bool newest = answers_with_newest(key);
    if (newest) {
        const auto older = std::find_if(ring_.rbegin(), ring_.rend(),
                                        [&](const entry& pair) { return pair.newest && pair.key == key; });
        if (older != ring_.rend()) older->newest = false;
    }
    ring_.push_back({{std::string(key), std::move(value)}, newest});
}

media_params media_params_create(std::string_view text) {
    media_params params;
    while (!text.empty()) {
        std::string_view line = trim(take_until(text, "\n"), whitespace);
        if (line.starts_with('#') || line.starts_with(';')) continue;
        const std::string_view key = trim_right(take_until(line, "="), whitespace);
        const std::string_view value = trim_left(line, whitespace);
        if (!key.empty() && !value.empty()) params.append(key, unescape(value));
    }
    return params;
}

media_params media_params_dup(const media_params* params) {
    return params ? *params : media_params();
}

std::optional<std::string> media_params_get(const media_params& params, std::string_view key) {
    const std::lock_guard lock(params.mutex_);
    auto& ring = params.ring_;
    const bool newest = answers_with_newest(key);
    const auto hit =
        std::ranges::find_if(ring, [&](const auto& pair) { return pair.newest == newest && pair.key == key; });
    if (hit == ring.end()) return std::nullopt;
    if (!newest) ring.splice(ring.begin(), ring, std::next(hit), ring.end());
    return hit->value;
}

std::optional<std::string> media_params_get(const media_params* params, std::string_view key) {
    return params ? media_params_get(*params, key) : std::nullopt;
}

int32_t media_params_get_int(const media_params& params, std::string_view key, int32_t fallback) {
    const auto text = media_params_get(params, key);
    const std::optional<int64_t> value = text ? str_to_int64(*text) : std::nullopt;
    return value ? static_cast<int32_t>(std::clamp<int64_t>(*value, INT32_MIN, INT32_MAX)) : fallback;
}

int32_t media_params_get_int(const media_params* params, std::string_view key, int32_t fallback) {
    return params ? media_params_get_int(*params, key, fallback) : fallback;
}

int media_params_set(media_params& params, std::string_view key, std::string_view value) {
    if (key.empty()) {
        JME_ERR("media_params_set(key[]) invalid param.");
        return -1;
    }
    const std::lock_guard lock(params.mutex_);
    const auto old = std::ranges::find(params.ring_, key, &media_param::key);
    if (!value.empty()) params.append(key, std::string(value));
    if (old != params.ring_.end()) params.ring_.erase(old);
    return 0;
}

int media_params_set_int(media_params& params, std::string_view key, int32_t value) {
    return media_params_set(params, key, std::to_string(value));
}

int media_params_2_desc(const media_params& params, std::span<char> buffer) {
    if (buffer.empty()) {
        JME_ERR("media_params_2_desc(size[0]) with invalid param.");
        return media_desc_no_buffer;
    }
    span_writer out({reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()});
    for (const auto& [key, value] : params.pairs()) {
        if (out.size() > 0) out.text("\r\n");
        if (!out.text(key).u8('=').ok()) {
            JME_ERR("media_params_2_desc(size[%zu]) failed when save key-name overflow.", buffer.size());
            return media_desc_key_overflow;
        }
        if (!write_escaped(out, value)) {
            JME_ERR("media_params_2_desc(size[%zu]) failed when save key-value overflow.", buffer.size());
            return media_desc_value_overflow;
        }
    }
    buffer[out.size()] = '\0';
    return static_cast<int>(out.size());
}

}  // namespace jme
