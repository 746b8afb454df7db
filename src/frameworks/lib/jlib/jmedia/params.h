// Parameter sets: the settings of a module, channel, stream or control, and their text form of "key=value" lines.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jmedia/object.h"

namespace jme {

struct media_param {
    std::string key;
    std::string value;  ///< any bytes, never empty

    bool operator==(const media_param&) const = default;
};

/// A ring of pairs in which a key may repeat. A lookup turns the ring to just after its hit, so repeated keys are found
/// in turn, and the order in which the set is written depends on what was read. Thread-safe.
class media_params {
public:
    media_params() = default;
    media_params(const media_params& other);
    media_params& operator=(media_params other);

    /// From the current head on.
    std::vector<media_param> pairs() const;
    size_t size() const;

    /// Reads a parameter text. Lines that hold no pair are skipped.
    friend media_params media_params_create(std::string_view text);

    /// The first value of the key from the head on. "name" and "src" give their newest value and do not turn the ring.
    friend std::optional<std::string> media_params_get(const media_params& params, std::string_view key);

    /// Replaces the first pair of the key by one at the tail; an empty value only removes. 0, or -1 for an empty key.
    friend int media_params_set(media_params& params, std::string_view key, std::string_view value);

private:
    struct entry : media_param {
        bool newest = false;  ///< the one that answers for "name" or "src"
    };

    void append(std::string_view key, std::string value);

    media_census_entry census_{media_kind::params};
    mutable std::mutex mutex_;
    mutable std::list<entry> ring_;
};

media_params media_params_create(std::string_view text = {});

/// A copy; an empty set for null.
media_params media_params_dup(const media_params* params);

/// Decimal, or hexadecimal after "0x", cut to 32 bits. `fallback` when the key is absent or not a number.
int32_t media_params_get_int(const media_params& params, std::string_view key, int32_t fallback = 0);
int media_params_set_int(media_params& params, std::string_view key, int32_t value);

/// For the parameters of an event, which may have none.
std::optional<std::string> media_params_get(const media_params* params, std::string_view key);
int32_t media_params_get_int(const media_params* params, std::string_view key, int32_t fallback = 0);

enum media_desc_error { media_desc_no_buffer = -1, media_desc_key_overflow = -2, media_desc_value_overflow = -3 };

/// Writes the parameter text and a NUL. Returns the text's length, or a `media_desc_error`. Three bytes must be free
/// before each byte of a value.
int media_params_2_desc(const media_params& params, std::span<char> buffer);

}  // namespace jme
