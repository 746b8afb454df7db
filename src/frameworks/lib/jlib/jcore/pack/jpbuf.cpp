#include "jcore/pack/jpbuf.h"

#include "jcore/log/printf_ex.h"
#include "jcore/pack/pack_serial.h"
#include "jcore/pack/record_copier.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using namespace pack;

/// One call's work on a buffer. `index` moves only when the call commits.
class placement : public data_area {
public:
    placement(const char* function, jpbuf& pbuf)
        : data_area({pbuf.start, pbuf.end}, static_cast<size_t>(pbuf.index - pbuf.start)),
          function_(function),
          pbuf_(pbuf) {}

    template <class Result>
    Result commit(Result result) {
        pbuf_.index = pbuf_.start + used();
        return result;
    }

    std::nullptr_t fail(const std::string& reason) const {
        JME_ERR("%s(pbuf[size[%zu], index[%td]]) %s.", function_, size(), pbuf_.index - pbuf_.start, reason.c_str());
        return nullptr;
    }

    /// Room for an array at `dst`, or at the next free place without one.
    uint8_t* array(size_t count, uint32_t stride, void* dst) {
        const uint64_t offset = dst ? pack_address(dst) - pack_address(pbuf_.start) : 0;
        const bool fits = offset <= size() && (stride == 0 || count <= (size() - offset) / stride);
        uint8_t* first = nullptr;
        if (fits) first = dst ? static_cast<uint8_t*>(dst) : reserve(count * stride);
        return first ? first : fail(format("save_dst[%p] overflow", dst));
    }

private:
    const char* function_;
    jpbuf& pbuf_;
};

template <class ContentAt>
void* save_strings(placement& place, size_t counts, ContentAt content_at, uint32_t terminator, void* dst) {
    uint8_t* slots = place.array(counts, counted_slot_size, dst);
    if (!slots) return nullptr;
    for (size_t i = 0; i < counts; ++i) {
        const std::string_view content = content_at(i);
        const uint8_t* block = place.save(content, terminator);
        if (!block) {
            std::memset(slots, 0, i * counted_slot_size);
            return place.fail(format("when save[%zu{%zuB}] overflow", i, content.size() + terminator));
        }
        store_counted(slots + i * counted_slot_size, {static_cast<uint32_t>(content.size()), pack_address(block)});
    }
    return place.commit(slots);
}

void* save_slots(placement place, size_t counts, const void* src, uint32_t terminator, void* dst) {
    if (!src) return place.fail("invalid param");
    const auto content_at = [src](size_t i) {
        return string_of(static_cast<const uint8_t*>(src) + i * counted_slot_size);
    };
    return save_strings(place, counts, content_at, terminator, dst);
}

}  // namespace

void* jpbuf_alloc(jpbuf& pbuf, size_t size) {
    if (size == 0) return pbuf.index;
    placement place("jpbuf_alloc", pbuf);
    uint8_t* block = place.reserve(size);
    return block ? place.commit(block) : place.fail("failed with overflow");
}

void* jpbuf_calloc(jpbuf& pbuf, size_t size) {
    void* block = jpbuf_alloc(pbuf, size);
    return block ? std::memset(block, 0, size) : nullptr;
}

char* jpbuf_save_str(jpbuf& pbuf, std::string_view str) {
    placement place("jpbuf_save_str", pbuf);
    uint8_t* block = place.save(str, 1);
    return block ? place.commit(reinterpret_cast<char*>(block)) : place.fail("overflow");
}

void* jpbuf_save_data(jpbuf& pbuf, byte_span data) {
    placement place("jpbuf_save_data", pbuf);
    if (data.empty()) return place.fail("invalid param");
    uint8_t* block = place.save(text_of(data), 0);
    return block ? place.commit(block) : place.fail("overflow");
}

void* jpbuf_save_bytes(jpbuf& pbuf, size_t counts, const void* src, void* dst) {
    return save_slots({"jpbuf_save_bytes", pbuf}, counts, src, 0, dst);
}

void* jpbuf_save_lenstr(jpbuf& pbuf, size_t counts, const void* src, void* dst) {
    return save_slots({"jpbuf_save_lenstr", pbuf}, counts, src, 1, dst);
}

void* jpbuf_save_lenstr2(jpbuf& pbuf, std::span<const std::string> src, void* dst) {
    placement place("jpbuf_save_lenstr2", pbuf);
    return save_strings(
        place, src.size(), [src](size_t i) { return std::string_view(src[i]); }, 1, dst);
}

void* jpbuf_save_pack(jpbuf& pbuf, const pack_def& def, size_t counts, const void* src, void* dst) {
    placement place("jpbuf_save_pack", pbuf);
    if (!src) return place.fail("invalid param");
    uint8_t* records = place.array(counts, def.data_size, dst);
    if (!records) return nullptr;
    record_copier copier(place);
    for (size_t i = 0; i < counts; ++i) {
        place.commit(records);
        const size_t offset = i * def.data_size;
        if (!copier.copy(def, static_cast<const uint8_t*>(src) + offset, records + offset)) {
            return place.fail(format("failed when save[%zu]", i));
        }
    }
    return place.commit(records);
}

std::span<uint8_t> jpbuf_save_serial(jpbuf& pbuf, const pack_def& def, const void* data, uint32_t flags) {
    placement place("jpbuf_save_serial", pbuf);
    const auto fail = [&](const char* reason) {
        place.fail(reason);
        return std::span<uint8_t>();
    };
    if (!def.is_struct() || !data) return fail("invalid param");
    uint8_t* form = place.reserve(0);
    if (!form) return fail("overflow");
    const int length = pack_serial_encode(def, data, {form, pbuf.end}, flags);
    if (length < 0) return fail("when pack_serial_encode()");
    pbuf.index = form + length;
    return {form, pbuf.index};
}

}  // namespace jme
