/*
 * Reads the top-level boxes of a file, copies the parts of its "moov" that are kept into a tree,
 * and takes decoder configurations out of that tree. mp4_parse_file() comes first; it descends
 * through the moov by the rules in `kept_boxes` and stores the leaves as raw bytes. The lookups
 * after it work on the tree alone and never touch the file. Fields are read in groups through a
 * byte_reader, whose state is checked after a group rather than after each field.
 */
#include "jmp4/mp4_parse.h"

#include <algorithm>
#include <cinttypes>

#include "jcore/container/bits.h"
#include "jcore/log/printf_ex.h"
#include "jmedia_format/video_h264.h"
#include "jmp4/mp4_box_setters.h"

JME_LOG_TAG("lib.jlib.jmp4.mp4_tree");

namespace jme {
namespace {

/// The tables of some four days of picture and sound. The file's size is no bound: holes cost nothing.
constexpr uint64_t max_movie_size = 512 << 20;

// One rule of the filter: a box of `type` directly inside `parent` is kept. A container is
// descended into, and any other kept box becomes a leaf with its version, flags and body.
struct kept_box {
    std::string_view parent, type;
    bool container = false;
};

// A path given to find() resolves only if each step of it has a rule here: "mdia/minf/stbl/stsd"
// below a trak takes four of them. A new lookup needs its rules first.
constexpr kept_box kept_boxes[] = {
    {"moov", "mvhd"}, {"moov", "trak", true}, {"trak", "tkhd"},       {"trak", "mdia", true}, {"mdia", "mdhd"},
    {"mdia", "hdlr"}, {"mdia", "minf", true}, {"minf", "stbl", true}, {"stbl", "stsd"},       {"stbl", "stts"},
    {"stbl", "stsc"}, {"stbl", "stsz"},       {"stbl", "stco"},       {"stbl", "co64"},       {"stbl", "stss"},
    {"stbl", "ctts"}, {"trak", "edts", true}, {"edts", "elst"},
};

// Both members are views, so a raw_box must not outlive the bytes it was taken from.
struct raw_box {
    std::string_view type;
    byte_span content;
};

/// Fails the reader for a box that is smaller than its header or larger than what is left.
raw_box take_box(byte_reader& in) {
    const uint32_t size = in.be32();
    const std::string_view type = in.take_text(4);
    // The size counts the header too, so a smaller one would make the subtraction below wrap.
    // Callers learn of the failure from in.ok().
    if (size < mp4_box_header_size) in.fail();
    return {type, in.take(size - mp4_box_header_size)};
}

// Copies the content, so the tree does not depend on the buffer of read_movie(). `body` starts
// behind the version and flags, and whoever reads a leaf counts from there.
bool read_full_box(mp4_box& box, byte_span content) {
    byte_reader in(content);
    box.version_flags = in.be32();
    box.body = to_vector(in.rest());
    return in.ok();
}

bool read_children(mp4_box& parent, byte_span content) {
    byte_reader in(content);
    // Runs at least once, so a container without any child is refused too.
    do {
        const raw_box child = take_box(in);
        if (!in.ok()) {
            JME_ERR("mp4_%s_parse() failed with a box that does not fit.", parent.type.c_str());
            return false;
        }
        const auto rule = std::ranges::find_if(
            kept_boxes, [&](const kept_box& kept) { return kept.parent == parent.type && kept.type == child.type; });
        // take_box() has already stepped over a box without a rule, so the next child is still
        // found.
        if (rule == std::end(kept_boxes)) continue;
        mp4_box& box = mp4_new_box(parent, child.type);
        // The rules contain no cycle, so the recursion ends at moov, trak, mdia, minf, stbl,
        // however the file nests its boxes.
        if (!(rule->container ? read_children : read_full_box)(box, child.content)) return false;
    } while (!in.empty());
    return true;
}

// The moov enters `root` before its children are read, so a partly filled one can remain there
// after an error. Go by the result, not by the tree.
int read_movie(const os::file& stream, uint64_t offset, uint64_t size, mp4_box& root) {
    if (size > max_movie_size) return mp4_bad_box;
    byte_vector content(static_cast<size_t>(size));
    if (stream.read_at(offset, content) != size) return mp4_short_io;
    return read_children(mp4_new_box(root, "moov"), content) ? 0 : mp4_bad_box;
}

int refuse_box(uint64_t offset, const char* reason, int error) {
    JME_ERR("mp4_parse_file() failed at position[%" PRIu64 "] because %s.", offset, reason);
    return error;
}

// Lets callers loop without a check: a tree without a moov gives an empty list, which is static
// because a reference to it is returned.
const std::list<mp4_box>& movie_children(const mp4_box& root) {
    static const std::list<mp4_box> none;
    const mp4_box* moov = root.find("moov");
    return moov ? moov->children : none;
}

/// A reader at the first sample entry of a track; an empty one when it has none.
byte_reader sample_entries(const mp4_box& trak) {
    const mp4_box* stsd = trak.find("mdia/minf/stbl/stsd");
    byte_reader in(stsd ? byte_span(stsd->body) : byte_span());
    // The reader goes out positioned behind the count. The count itself is only compared with 0;
    // callers walk on until the bytes run out.
    return in.be32() != 0 ? in : byte_reader();
}

// The view points into the hdlr body in the tree and is valid as long as that is.
std::string_view handler_type(const mp4_box& trak) {
    const mp4_box* hdlr = trak.find("mdia/hdlr");
    byte_reader in(hdlr ? byte_span(hdlr->body) : byte_span());
    in.skip(4);
    return in.take_text(4);
}

int read_avc1(byte_span entry, mp4_h264_config& config) {
    byte_reader fields(entry);
    // Width and height stand at bytes 24 and 26 of the entry, and its boxes begin at 24 + 2 + 2 +
    // 50 = 78.
    fields.skip(24);
    const uint16_t width = fields.be16();
    const uint16_t height = fields.be16();
    fields.skip(50);

    byte_reader avcc(take_box(fields).content);
    avcc.skip(5);  // version, profile, level, size of the lengths
    // The low five bits hold the count, so 0xe1 means one set. Each set is led by its 16-bit
    // length. The loops run at most 31 and 255 times, so the check of the reader can wait until
    // both are done.
    for (int count = avcc.u8() & 0x1f; count > 0; --count) {
        config.sps.push_back({to_vector(avcc.take(avcc.be16())), width, height});
    }
    for (int count = avcc.u8(); count > 0; --count) config.pps.push_back({to_vector(avcc.take(avcc.be16()))});
    if (!avcc.ok()) {
        JME_ERR("mp4_get_h264_configure() failed because avcC is not correct.");
        return mp4_bad_box;
    }
    // The sets say what the pictures are, whatever the writer put around them.
    mp4_keep_latest_sets(config);
    for (mp4_param_set& set : config.sps) {
        // A set that does not decode is left with the size it has.
        if (jfmt_h264_sps sps; jfmt_video_h264_decode_sps(set.data, sps) == 0) {
            set.width = static_cast<uint32_t>(sps.width);
            set.height = static_cast<uint32_t>(sps.height);
        }
    }
    return 0;
}

/// Up to four bytes of seven bits each.
uint32_t descr_len_read(byte_reader& in) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = in.u8();
        // The high bit of a byte says that another follows: 0x81 0x05 gives 1 * 128 + 5 = 133, and
        // 0x80 0x80 0x80 0x0f gives 15.
        length = length << 7 | (byte & 0x7f);
        if ((byte & 0x80) == 0) break;
    }
    return length;
}

int refuse_descriptor(const char* what) {
    JME_ERR("mp4_get_aac_configure() failed because %s is not correct.", what);
    return mp4_bad_descriptor;
}

int read_esds(byte_span content, mp4_aac_config& config) {
    byte_reader in(content);
    in.skip(4);  // version and flags
    // Looks at the tag through a copy of the reader, so `in` stays where it was when another tag
    // stands there.
    if (byte_reader(in).u8() == mp4_es_descriptor) {
        in.skip(1);
        if (descr_len_read(in) < 20) return refuse_descriptor("length of esdecritag");
    }
    in.skip(3);  // id and flags
    if (in.u8() != mp4_decoder_config_descriptor) return refuse_descriptor("type of MP4DecConfigDescrTag");
    if (descr_len_read(in) < 15) return refuse_descriptor("length of MP4DecConfigDescrTag");
    in.skip(13);  // types, buffer size and rates
    if (in.u8() != mp4_decoder_specific_info) return refuse_descriptor("type of the decoder-specific information");
    descr_len_read(in);
    const byte_span data = in.take(2);
    if (!in.ok()) return refuse_descriptor("length of the decoder-specific information");

    bit_reader bits(data);
    // The bits are read in the order of the initializers, which a braced list guarantees. The
    // bytes 0x12 0x10 give object type 2, frequency index 4 and 2 channels.
    config.push_back({.data = to_vector(data),
                      .object_type = static_cast<uint8_t>(bits.read(5)),
                      .frequency_index = static_cast<uint8_t>(bits.read(4)),
                      .channels = static_cast<uint8_t>(bits.read(4) & 7)});
    return 0;
}

/// The "esds" among the boxes, or inside a "wave" among them, as QuickTime files have it.
std::optional<byte_span> find_esds(byte_span boxes) {
    for (byte_reader in(boxes); !in.empty();) {
        const raw_box box = take_box(in);
        if (!in.ok()) break;
        if (box.type == "esds") return box.content;
        if (box.type == "wave") return find_esds(box.content);
    }
    return std::nullopt;
}

int read_mp4a(byte_span entry, mp4_aac_config& config) {
    // QuickTime's sound descriptions of version 1 and 2 have more fields before their boxes.
    constexpr size_t fields_size = 28;
    constexpr size_t more_fields[] = {0, 16, 36};
    byte_reader fields(entry);
    fields.skip(8);
    const uint16_t version = fields.be16();
    // Ten bytes are consumed by now, so version 0 skips 18 more and its boxes begin at 28, those
    // of version 1 at 44 and of version 2 at 64. A version beyond the table is treated like 0.
    fields.skip(fields_size - 10 + (version < std::size(more_fields) ? more_fields[version] : 0));
    if (const std::optional<byte_span> esds = fields.ok() ? find_esds(fields.rest()) : std::nullopt) {
        return read_esds(*esds, config);
    }
    JME_ERR("mp4_get_aac_configure() failed when search type 'esds'.");
    return mp4_unexpected_box;
}

}  // namespace

// Reads just the header of a top-level box and jumps over its content, except for the moov. A
// result of 0 does not say that a moov was found; without one, the lookups below find no track.
int mp4_parse_file(const os::file& stream, mp4_box& root) {
    const uint64_t file_size = stream.size().value_or(0);
    for (uint64_t offset = 0; offset < file_size;) {
        uint8_t header[16];
        // Fewer than 16 bytes may be left at the end of the file. The reader covers only what was
        // read, and the check of in.ok() below tells whether that was enough.
        byte_reader in(byte_span(header, stream.read_at(offset, header).value_or(0)));
        uint64_t size = in.be32();
        const std::string_view type = in.take_text(4);
        // Has to come before the size check, which would refuse a size of 0.
        if (type == "mdat" && size == 0) break;  // runs to the end
        if (type == "moof") {
            return refuse_box(offset, "the file is fragmented, and only samples listed in moov are played",
                              mp4_unexpected_box);
        }
        if (type == "mdat" && size == 1) size = in.be64();
        if (!in.ok()) return refuse_box(offset, "read data from file error", mp4_short_io);
        // The position is the length of the header just read, 8 bytes or 16 with a 64-bit size. A
        // size that passes therefore always moves the loop forward.
        if (size < in.position()) return refuse_box(offset, "box size is not correct", mp4_bad_box);

        // A file that was cut inside its data still plays up to the cut.
        if (size > file_size - offset) {
            return type == "moov" ? refuse_box(offset, "moov is cut short", mp4_short_io) : 0;
        }
        // The first moov counts and later ones are skipped. `root` has to come in empty, or the
        // file's moov is skipped as well.
        if (type == "moov" && root.children.empty()) {
            const int result = read_movie(stream, offset + in.position(), size - in.position(), root);
            if (result != 0) return refuse_box(offset, "moov is not correct", result);
        }
        // Cannot overflow or pass the end, since the size was compared with what is left of the
        // file.
        offset += size;
    }
    return 0;
}

// The result points into `root` and is valid as long as that tree is.
const mp4_box* mp4_find_trak_by_format(const mp4_box& root, std::string_view format) {
    for (const mp4_box& trak : movie_children(root)) {
        if (byte_reader entries = sample_entries(trak); take_box(entries).type == format) return &trak;
    }
    return nullptr;
}

int mp4_get_h264_configure(const mp4_box& root, mp4_h264_config& config) {
    const mp4_box* trak = mp4_find_trak_by_format(root, "avc1");
    if (!trak) return mp4_no_h264_track;
    byte_reader entries = sample_entries(*trak);
    return read_avc1(take_box(entries).content, config);
}

int mp4_get_h264_descriptions(const mp4_box& root, std::vector<mp4_h264_config>& descriptions) {
    const mp4_box* trak = mp4_find_trak_by_format(root, "avc1");
    if (!trak) return mp4_no_h264_track;
    for (byte_reader entries = sample_entries(*trak); !entries.empty();) {
        const raw_box entry = take_box(entries);
        if (!entries.ok() || entry.type != "avc1") break;
        // The element is added before it is filled, so after an error the last one may be
        // incomplete.
        if (const int result = read_avc1(entry.content, descriptions.emplace_back()); result != 0) return result;
    }
    return 0;
}

// Adds one configuration for each sound track, from its first "mp4a" entry. Without such an entry
// `config` stays as it came and the result is still 0.
int mp4_get_aac_configure(const mp4_box& root, mp4_aac_config& config) {
    for (const mp4_box& trak : movie_children(root)) {
        if (handler_type(trak) != "soun") continue;
        for (byte_reader entries = sample_entries(trak); !entries.empty();) {
            const raw_box entry = take_box(entries);
            if (entry.type != "mp4a") continue;
            if (const int result = read_mp4a(entry.content, config); result != 0) return result;
            break;
        }
    }
    return 0;
}

bool mp4_file_size_mode(const mp4_box& root) {
    for (const mp4_box& trak : movie_children(root)) {
        if (trak.find("mdia/minf/stbl/co64")) return true;
        if (trak.find("mdia/minf/stbl/stco")) return false;
    }
    return false;
}

}  // namespace jme
