// H.264 at the level of NAL units. Results point into the caller's buffer. Any thread may call these.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme {

enum h264_nal_kind { h264_nal_slice = 1, h264_nal_idr = 5, h264_nal_sei = 6, h264_nal_sps, h264_nal_pps, h264_nal_aud };

inline constexpr size_t h264_length_size = 4;
inline constexpr uint8_t h264_start_code[] = {0, 0, 0, 1};

/// The type of a unit that begins with its header byte; 0 for an empty one.
constexpr int h264_nal_type(byte_span nal) {
    return nal.empty() ? 0 : nal[0] & 0x1f;
}

/// Walks the sample form, in which each unit follows its 4-byte big-endian length, without allocating:
///
///     for (const byte_span nal : h264_nal_units(sample.data())) ...
///
/// Empty units are skipped. The walk ends before a unit that runs past the end.
class h264_nal_units {
public:
    class iterator {
    public:
        using value_type = byte_span;
        using difference_type = std::ptrdiff_t;

        explicit iterator(byte_span data) : in_(data) { ++*this; }

        byte_span operator*() const { return nal_; }
        iterator& operator++() {
            nal_ = {};
            while (nal_.empty() && in_.remaining() >= h264_length_size) nal_ = in_.take(in_.be32());
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return nal_.empty(); }

    private:
        friend h264_nal_units;

        byte_reader in_;
        byte_span nal_;
    };

    explicit h264_nal_units(byte_span data) : data_(data) {}

    iterator begin() const { return iterator(data_); }
    std::default_sentinel_t end() const { return {}; }

    /// Whether every unit ends inside the data. Up to three trailing bytes do not count.
    bool complete() const;

    /// The first unit of that type, or an empty span.
    byte_span find(int type) const;

private:
    byte_span data_;
};

struct jfmt_h264_sps {
    uint32_t id = 0;    ///< seq_parameter_set_id, which a PPS names
    int32_t width = 0;  ///< after cropping
    int32_t height = 0;
    int32_t frame_us = 0;  ///< 0 when the set has no usable timing
    int32_t max_ref_frames = 0;
    /// The most pictures that may come before one in decoding order and show after it; none when the set does not say.
    std::optional<int32_t> reorder_frames;
};

struct jfmt_h264_nal {
    byte_span data;        ///< from the header byte on, without start code or length
    uint32_t escapes = 0;  ///< the 00 00 03 sequences in it; counted in the Annex-B form only
};

/// Reads a sequence parameter set that begins with its header byte. 0, or -1 with `sps` untouched.
int jfmt_video_h264_decode_sps(byte_span data, jfmt_h264_sps& sps);

/// The first ue(v) after a unit's header byte: in a slice, first_mb_in_slice. 0 or -1.
int jfmt_video_h264_read_ue(byte_span data, uint32_t& value);

struct jfmt_h264_found_nal : jfmt_h264_nal {
    bool ended = false;  ///< by a start code; otherwise it runs to the end of the buffer and may go on after it
};

/// The first Annex-B unit, which may be empty. A buffer without a start code is one unit; one of fewer than 3 bytes
/// gives nothing.
std::optional<jfmt_h264_found_nal> jfmt_video_h264_get_nal(byte_span data);

/// The units of an Annex-B buffer, without the empty ones.
std::vector<jfmt_h264_nal> jfmt_video_h264_nal_list_create(byte_span data);

/// The units of the sample form, without the empty ones; none at all when one runs past the end.
std::vector<jfmt_h264_nal> jfmt_video_h264_nal_list_create2(byte_span data);

/// Copies without emulation-prevention bytes. Returns the bytes written; -1 for an empty buffer; -2 when `dst` is too
/// small. For a unit that comes in pieces, `zeros` starts at 0 and is passed to every call.
int jfmt_video_h264_nal_convert_to_raw(byte_span src, std::span<uint8_t> dst, int* zeros = nullptr);

/// Copies with emulation-prevention bytes inserted. The same results.
int jfmt_video_h264_nal_convert_from_raw(byte_span src, std::span<uint8_t> dst);

}  // namespace jme
