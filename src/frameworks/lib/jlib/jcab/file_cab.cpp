#include "jcab/file_cab.h"

#include "jcab/lzma.h"
#include "jcore/crypto/crc.h"
#include "jcore/json/json.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"

JME_LOG_TAG("lib.jlib.jcab.file_cab");

namespace jme {
namespace {

constexpr std::string_view magic = "jcab";
constexpr std::string_view method = "lzma";
constexpr size_t word = 4;
constexpr size_t crc_offset = 8;
constexpr size_t properties_offset = 28;
constexpr size_t header_size = 36;

/// At least one zero follows a name.
constexpr size_t name_padding(size_t length) {
    return word - length % word;
}
constexpr size_t data_padding(size_t size) {
    return (word - size % word) % word;
}

size_t directory_size(std::span<const jcab_entry> entries) {
    size_t size = word;
    for (const jcab_entry& entry : entries) size += 3 * word + entry.name.size() + name_padding(entry.name.size());
    return size;
}

size_t payload_size(std::span<const jcab_entry> entries) {
    size_t size = directory_size(entries);
    for (const jcab_entry& entry : entries) size += entry.data.size() + data_padding(entry.data.size());
    return size;
}

byte_vector write_payload(std::span<const jcab_entry> entries) {
    byte_vector payload;
    payload.reserve(payload_size(entries));
    byte_writer out(payload);
    const auto write_size = [&out](size_t size) { out.be32(static_cast<uint32_t>(size)); };

    write_size(entries.size());
    size_t offset = directory_size(entries);
    for (const auto& [name, data] : entries) {
        for (const size_t field : {data.size(), offset, name.size()}) write_size(field);
        out.text(name).zeros(name_padding(name.size()));
        offset += data.size() + data_padding(data.size());
    }
    for (const jcab_entry& entry : entries) out.put(entry.data).zeros(data_padding(entry.data.size()));
    return payload;
}

/// These two return why they failed, or null.
const char* read_payload(byte_span payload, std::vector<jcab_entry>& entries) {
    byte_reader in(payload);
    for (uint32_t count = in.be32(); count > 0; --count) {
        const uint32_t size = in.be32();
        const uint32_t offset = in.be32();
        const uint32_t name_length = in.be32();
        if (!in.ok()) return "failed when decode meet overflow item-desc";

        const std::string_view name = in.take_text(name_length);
        if (!in.ok() || uint64_t{offset} + size > payload.size()) return "failed when decode meet overflow item";
        entries.push_back({std::string(name), payload.subspan(offset, size)});
        in.skip(name_padding(name_length));
    }
    return nullptr;
}

/// Of the whole file, with zeros in the place of the CRC itself.
uint32_t check_sum(byte_span file) {
    constexpr std::array<uint8_t, word> blank{};
    return crc32_update(crc32_update(crc32_update(0, file.first(crc_offset)), blank), file.subspan(crc_offset + word));
}

const char* read_header(byte_span file, uint32_t& size) {
    if (file.size() <= header_size || file.size() > jcab_max_size) return "failed with invalid param";
    byte_reader in(file);
    const std::string_view given_magic = in.take_text(word);
    const uint32_t given_header_size = in.be32();
    const uint32_t crc = in.be32();
    const std::string_view given_method = in.take_text(word);
    in.skip(word);
    size = in.be32();
    const uint32_t properties_size = in.be32();

    if (given_magic != magic || given_header_size > file.size() || properties_size != lzma_properties_size ||
        given_header_size < properties_offset + properties_size) {
        return "invalid header";
    }
    if (crc != check_sum(file)) return "invalid file check sum";
    if (given_method != method) return "unknown data type";
    return size > jcab_max_size || (size != 0 && size < word) ? "invalid header" : nullptr;
}

bool is_plain_file_name(std::string_view name) {
    using namespace std::string_view_literals;
    return !name.empty() && name.find_first_of("/\\:\0"sv) == name.npos && name.find("..") == name.npos;
}

}  // namespace

size_t jcab::encoded_size_bound() const {
    return header_size + lzma_bound(payload_size(entries_));
}

std::unique_ptr<jcab> jcab_create() {
    return std::make_unique<jcab>();
}

int jcab_add(jcab& cab, std::string_view name, const std::string& file_name) {
    const auto fail = [&](jcab_error error, const char* reason) {
        JME_ERR("jcab_add(cab[%zu], desc_name[%.*s], file_name[%s]) %s.", cab.entries_.size(), JME_SV(name),
                file_name.c_str(), reason);
        return error;
    };
    if (cab.decoded_ || name.empty() || file_name.empty()) return fail(jcab_param_invalid, "failed with invalid param");
    // Unpacking writes only plain names, so a package with another could never be installed whole.
    if (!is_plain_file_name(name)) return fail(jcab_param_invalid, "failed with invalid name");
    std::optional<byte_vector> data = file_load(file_name, file_locking::none, jcab_max_size);
    if (!data) return fail(jcab_file_failed, "failed when file_load()");
    cab.entries_.push_back({std::string(name), cab.files_.emplace_back(std::move(*data))});
    return 0;
}

int jcab_encode(const jcab& cab, std::span<uint8_t> buffer) {
    const auto fail = [&](jcab_error error, const char* reason) {
        JME_ERR("jcab_encode(cab[%zu], buf[%zu]) %s.", cab.entries_.size(), buffer.size(), reason);
        return error;
    };
    if (cab.decoded_) return fail(jcab_param_invalid, "failed with invalid param");
    if (buffer.size() < header_size) return fail(jcab_buffer_too_small, "failed with too small a buffer");
    if (payload_size(cab.entries_) > jcab_max_size) {
        return fail(jcab_encode_failed, "invalid cab data with cab overflow");
    }
    const byte_vector payload = write_payload(cab.entries_);
    lzma_properties properties{};
    const std::optional<size_t> stream_size = lzma_compress(payload, buffer.subspan(header_size), properties);
    if (!stream_size || header_size + *stream_size > jcab_max_size) return fail(jcab_encode_failed, "encode failed");

    const std::span<uint8_t> file = buffer.first(header_size + *stream_size);
    span_writer header(file.first(header_size));
    header.text(magic).be32(header_size).zeros(word).text(method).zeros(word);
    header.be32(static_cast<uint32_t>(payload.size())).be32(lzma_properties_size).put(properties);
    header.zeros(header.remaining());
    span_writer(file.subspan(crc_offset)).be32(check_sum(file));
    return static_cast<int>(file.size());
}

std::unique_ptr<jcab> jcab_decode(byte_span file) {
    const auto fail = [&](const char* reason) {
        JME_ERR("jcab_decode(data[%zu]) %s.", file.size(), reason);
        return nullptr;
    };
    uint32_t size = 0;
    if (const char* reason = read_header(file, size)) return fail(reason);

    std::unique_ptr<jcab> cab = jcab_create();
    cab->decoded_ = true;
    if (size == 0) return cab;

    // Not cleared, so that a size which the stream does not bear out costs no memory.
    cab->payload_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    const std::span payload(cab->payload_.get(), size);
    if (!lzma_uncompress(file.subspan(header_size), file.subspan(properties_offset, lzma_properties_size), payload)) {
        return fail("failed when decode");
    }
    if (const char* reason = read_payload(payload, cab->entries_)) return fail(reason);
    return cab;
}

bool jcab_extract(const jcab& cab, const std::string& directory) {
    bool complete = true;
    for (const auto& [name, data] : cab.entries()) {
        const bool plain = is_plain_file_name(name);
        if (plain && file_save(directory + name, data) == 0) continue;
        JME_ERR("jcab_extract(directory[%s], name[%s]) %s.", directory.c_str(), json_escape(name).c_str(),
                plain ? "failed when file_save()" : "failed with invalid name");
        complete = false;
    }
    return complete;
}

bool jcab_plain_names(const jcab& cab) {
    return std::ranges::all_of(cab.entries(), [](const jcab_entry& entry) { return is_plain_file_name(entry.name); });
}

}  // namespace jme
