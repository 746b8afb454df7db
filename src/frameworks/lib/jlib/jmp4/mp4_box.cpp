/*
 * Measures, searches and writes the box tree, and reads the few header fields that other code
 * needs from it. Sizes are not stored but summed from the tree when asked for, so boxes can be
 * filled in any order before `mp4_box_write`.
 */
#include "jmp4/mp4_box.h"

#include <algorithm>

#include "jcore/text/string_ex.h"

namespace jme {

uint64_t mp4_box::size() const {
    uint64_t total = mp4_box_header_size + (version_flags ? sizeof *version_flags : 0) + body.size();
    for (const mp4_box& child : children) total += child.size();
    return total;
}

// Each step takes the first child of that type and does not go back to a later sibling when the
// rest of the path is missing.
const mp4_box* mp4_box::find(std::string_view path) const {
    if (path.empty()) return this;
    const auto child = std::ranges::find(children, take_until(path, "/"), &mp4_box::type);
    return child == children.end() ? nullptr : child->find(path);
}

mp4_box& mp4_new_box(mp4_box& parent, std::string_view type) {
    return parent.children.emplace_back(mp4_box{.type = std::string(type)});
}

// `type` must be four characters, since `size()` counts a fixed 8 bytes for the header.
void mp4_box_write(byte_writer& out, const mp4_box& box) {
    out.be32(static_cast<uint32_t>(box.size())).text(box.type);
    if (box.version_flags) out.be32(*box.version_flags);
    out.put(box.body);
    for (const mp4_box& child : box.children) mp4_box_write(out, child);
}

const mp4_box* mp4_find_trak_by_volume(const mp4_box& moov, bool audio) {
    for (const mp4_box& trak : moov.children) {
        const mp4_box* tkhd = trak.find("tkhd");
        if (!tkhd) continue;
        byte_reader in(tkhd->body);
        // Version 1 has three 8-byte fields where version 0 has 4-byte ones, hence 12 bytes more
        // before the volume.
        in.skip(tkhd->version() == 1 ? 44 : 32);
        if (in.be16() == (audio ? mp4_full_volume : 0) && in.ok()) return &trak;
    }
    return nullptr;
}

std::optional<mp4_timing> mp4_timing::read(const mp4_box& header) {
    const size_t time_size = header.version() == 1 ? 8 : 4;
    byte_reader in(header.body);
    in.skip(2 * time_size);  // created, modified
    // Braces evaluate in order, so the scale is read before the duration.
    const mp4_timing timing{.time_scale = in.be32(), .duration = in.big_endian(time_size)};
    return in.ok() && timing.time_scale != 0 ? std::optional(timing) : std::nullopt;
}

}  // namespace jme
