// Splitting into NAL units, and emulation prevention.
#include "jmedia_format/video_h264.h"

#include "jcore/log/printf_ex.h"

// Cuts H.264 data into NAL units and removes or inserts emulation-prevention bytes. Annex-B input
// goes through one scanner for 00 00 01 and 00 00 03: `jfmt_video_h264_get_nal` bounds a single
// unit with it, and `jfmt_video_h264_nal_list_create` repeats that on what is left.
// Length-prefixed input is walked by the iterator of `h264_nal_units` instead. Splitting leaves
// the escapes in place; only the two conversions copy bytes.
JME_LOG_TAG("lib.jlib.jmedia_format.video_h264");

namespace jme {
namespace {

constexpr size_t pattern_size = 3;
constexpr uint8_t start_code_byte = 1;
constexpr uint8_t escape_byte = 3;
constexpr size_t nowhere = SIZE_MAX;

/// Where the next 00 00 01 or 00 00 03 begins.
size_t find_pattern(byte_span data, size_t i) {
    while (i + pattern_size <= data.size()) {
        const uint8_t third = data[i + 2];
        // A 0 here may still be the first or second byte of a pattern, so the step is one: 00 00
        // 00 01 matches at 1.
        if (third == 0) {
            ++i;
        } else if (data[i] == 0 && data[i + 1] == 0 && (third == start_code_byte || third == escape_byte)) {
            return i;
        } else {
            i += pattern_size;  // no pattern can begin with, or one before, a byte that is not 0
        }
    }
    return nowhere;
}

int finish_conversion(const char* function, byte_span src, std::span<uint8_t> dst, const span_writer& out) {
    if (src.empty() || dst.empty()) {
        JME_ERR("%s() failed with invalid param.", function);
        return -1;
    }
    if (!out.ok()) {
        JME_ERR("%s() buffer overflow.", function);
        return -2;
    }
    return static_cast<int>(out.size());
}

}  // namespace

bool h264_nal_units::complete() const {
    iterator unit = begin();
    while (unit != end()) ++unit;
    // A length beyond the data looks to the loop like a normal end; only the reader's state tells
    // the two apart.
    return unit.in_.ok();
}

byte_span h264_nal_units::find(int type) const {
    for (const byte_span nal : *this) {
        if (h264_nal_type(nal) == type) return nal;
    }
    return {};
}

std::optional<jfmt_h264_found_nal> jfmt_video_h264_get_nal(byte_span data) {
    if (data.size() < pattern_size) {
        JME_ERR("jfmt_video_h264_get_nal() failed with invalid param.");
        return std::nullopt;
    }
    bool begun = false;
    size_t start = 0;
    size_t least_end = 0;  // the byte after an escape belongs to the unit even when it is 0
    uint32_t escapes = 0;
    for (size_t i = find_pattern(data, 0); i != nowhere; i = find_pattern(data, i + pattern_size)) {
        if (data[i + 2] == escape_byte) {
            // Without a byte after it the escape is not counted, and `least_end` would lie outside
            // the buffer.
            if (i + pattern_size == data.size()) break;
            ++escapes;
            least_end = i + pattern_size + 1;
        } else if (!begun) {
            begun = true;
            start = least_end = i + pattern_size;
            // Escapes before the first start code are in bytes that the unit leaves out.
            escapes = 0;
        } else {
            // Drops the zeros before the next start code, but not one that an escape protects: 00
            // 00 01 65 00 00 03 00 00 00 01 gives 65 00 00 03 00.
            size_t end = i;
            while (end > least_end && data[end - 1] == 0) --end;
            return jfmt_h264_found_nal{{data.subspan(start, end - start), escapes}, true};
        }
    }
    return jfmt_h264_found_nal{{data.subspan(start), escapes}, false};
}

std::vector<jfmt_h264_nal> jfmt_video_h264_nal_list_create(byte_span data) {
    if (data.empty()) JME_ERR("jfmt_video_h264_nal_list_create() failed with invalid param.");
    std::vector<jfmt_h264_nal> list;
    while (data.size() >= pattern_size) {
        const jfmt_h264_nal nal = *jfmt_video_h264_get_nal(data);
        if (!nal.data.empty()) list.push_back(nal);
        // Continues at the end of the unit, so the start code that ended it opens the next one. An
        // ended unit starts at 3 or later, so each round moves on.
        data = data.subspan(static_cast<size_t>(nal.data.data() - data.data()) + nal.data.size());
    }
    return list;
}

std::vector<jfmt_h264_nal> jfmt_video_h264_nal_list_create2(byte_span data) {
    if (data.size() < h264_length_size) {
        JME_ERR("jfmt_video_h264_nal_list_create2() failed with invalid param.");
        return {};
    }
    const h264_nal_units units(data);
    if (!units.complete()) {
        JME_ERR("jfmt_video_h264_nal_list_create2() meet a overflow nal.");
        return {};
    }
    std::vector<jfmt_h264_nal> list;
    for (const byte_span nal : units) list.push_back({nal});
    return list;
}

// The run of zeros outlives the call through `zeros`: after 65 00 00 it is 2, so a next piece 03
// 01 writes only 01.
int jfmt_video_h264_nal_convert_to_raw(byte_span src, std::span<uint8_t> dst, int* zeros) {
    span_writer out(dst);
    int run = zeros ? *zeros : 0;
    for (const uint8_t byte : src) {
        if (run < 2 || byte != escape_byte) out.u8(byte);
        run = byte == 0 ? run % 2 + 1 : 0;
    }
    if (zeros) *zeros = run;
    return finish_conversion(__func__, src, dst, out);
}

// Each call starts with no zeros, so a unit must come whole. At most one byte is added for every
// two, as in 00 00 00 00 to 00 00 03 00 00, so half as much room again is enough.
int jfmt_video_h264_nal_convert_from_raw(byte_span src, std::span<uint8_t> dst) {
    span_writer out(dst);
    int run = 0;
    for (const uint8_t byte : src) {
        if (run == 2 && byte <= escape_byte) {
            out.u8(escape_byte);
            run = 0;
        }
        out.u8(byte);
        run = byte == 0 ? run + 1 : 0;
    }
    return finish_conversion(__func__, src, dst, out);
}

}  // namespace jme
