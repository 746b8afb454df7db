#include "jtunnel/frame.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "jtunnel/protocol.h"

namespace jme::p2p {
namespace {

constexpr size_t check_word_offset = 6;
constexpr uint8_t type_mask = 0x0f;
constexpr int version_shift = 4;
constexpr uint8_t version_mask = 0x70;

constexpr size_t connect_fixed_size = 60;
constexpr uint16_t ipv4_family = 2;
constexpr size_t address_padding = 8;

/// XOR does not care for byte order, so it can go a machine word at a time.
using lane = uint64_t;

lane load_lane(const uint8_t* bytes) {
    lane value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void apply_keystream(std::span<uint8_t> datagram, const keystream& key) {
    size_t i = 0;
    for (; i + sizeof(lane) <= datagram.size(); i += sizeof(lane)) {
        const lane mixed = load_lane(&datagram[i]) ^ load_lane(&key[i]);
        std::memcpy(&datagram[i], &mixed, sizeof mixed);
    }
    for (; i < datagram.size(); ++i) datagram[i] ^= key[i];
}

int version_of(byte_span datagram) {
    return (datagram[0] & version_mask) >> version_shift;
}

void set_version(std::span<uint8_t> datagram, int version) {
    datagram[0] = static_cast<uint8_t>((datagram[0] & ~version_mask) | version << version_shift);
}

void set_check_word(std::span<uint8_t> datagram, uint16_t word) {
    span_writer(datagram.subspan(check_word_offset)).le16(word);
}

/// Both transports share these places; each peer of each is limited on its own.
std::string subject_of(const protocol& rules, std::string_view sender) {
    return std::string(rules.log.prefix) + ' ' + std::string(sender);
}

bool verify_check_word(const protocol& rules, std::span<uint8_t> datagram, uint16_t word, bool scrambled,
                       std::string_view sender) {
    if (!scrambled && rules.plain_check_word) {
        if (word != rules.plain_check_word) {
            P2P_WARN_FOR(rules.log, subject_of(rules, sender), "@__on_recv", "unknown packet, ingore (from %.*s)",
                         JME_SV(sender));
        }
        return word == rules.plain_check_word;
    }
    set_check_word(datagram, 0);
    const uint16_t sum = frame_checksum(datagram);
    if (word != sum) {
        P2P_WARN_FOR(rules.log, subject_of(rules, sender), "@__on_recv",
                     "checksum( recv:%d, calc:%d ) check fail, ingore (from %.*s)", word, sum, JME_SV(sender));
    }
    return word == sum;
}

endpoint read_address(byte_reader& in) {
    endpoint address;
    in.skip(sizeof ipv4_family);
    address.port = in.be16();
    address.ip = in.be32();
    in.skip(address_padding);
    return address;
}

void write_address(span_writer& out, endpoint address) {
    out.le16(address == endpoint{} ? 0 : ipv4_family).be16(address.port).be32(address.ip).zeros(address_padding);
}

/// An id is followed by a NUL, unless it is empty.
size_t id_size(size_t length) {
    return length == 0 ? 0 : length + 1;
}

std::string_view read_id(byte_reader& in, uint32_t length) {
    const std::string_view id = in.take_text(length);
    if (length != 0) in.skip(1);
    return id;
}

void write_id(span_writer& out, std::string_view id) {
    if (!id.empty()) out.text(id).u8(0);
}

}  // namespace

uint16_t frame_checksum(byte_span datagram) {
    lane lanes = 0;
    size_t i = 0;
    for (; i + sizeof(lane) <= datagram.size(); i += sizeof(lane)) lanes ^= load_lane(&datagram[i]);

    auto bytes = std::bit_cast<std::array<uint8_t, sizeof(lane)>>(lanes);
    for (; i < datagram.size(); ++i) bytes[i % 2] ^= datagram[i];

    uint16_t sum = 0;
    for (byte_reader words(bytes); !words.empty();) sum ^= words.le16();
    return sum;
}

void seal_frame(const protocol& rules, const frame_header& header, std::span<uint8_t> datagram, bool scramble) {
    span_writer(datagram).u8(header.type).u8(header.flags).le16(header.latest_received).le16(header.msg_seq).le16(0);
    set_version(datagram, rules.plain_version);
    set_check_word(datagram, !scramble && rules.plain_check_word ? *rules.plain_check_word : frame_checksum(datagram));
    if (!scramble) return;
    apply_keystream(datagram, rules.scramble_key);
    set_version(datagram, rules.scrambled_version);
}

std::optional<frame> open_frame(const protocol& rules, std::span<uint8_t> datagram, std::string_view sender) {
    if (datagram.size() < frame_header_size || datagram.size() > max_frame_size) {
        P2P_ERR_FOR(rules.log, subject_of(rules, sender), "@__on_recv", "invalid len:%zu (from %.*s)", datagram.size(),
                    JME_SV(sender));
        return std::nullopt;
    }
    frame opened{.scrambled = version_of(datagram) == rules.scrambled_version};
    if (opened.scrambled) {
        apply_keystream(datagram, rules.scramble_key);
        set_version(datagram, rules.plain_version);
    }
    if (version_of(datagram) != rules.plain_version) {
        P2P_WARN_FOR(rules.log, subject_of(rules, sender), "@__on_recv", "unknown version:%d, ingore (from %.*s)",
                     version_of(datagram), JME_SV(sender));
        return std::nullopt;
    }
    byte_reader in(datagram);
    opened.header = {.type = static_cast<msg_type>(in.u8() & type_mask),
                     .flags = in.u8(),
                     .latest_received = in.le16(),
                     .msg_seq = in.le16()};
    if (!verify_check_word(rules, datagram, in.le16(), opened.scrambled, sender)) return std::nullopt;
    opened.body = in.rest();
    return opened;
}

std::optional<connect_body> read_connect(byte_span body) {
    byte_reader in(body);
    connect_body connect;
    connect.hop_count = in.u8();
    connect.request_new_port = in.u8() != 0;
    connect.initial_seq = in.le16();
    const uint32_t from_length = in.le32();
    const uint32_t to_length = in.le32();
    connect.private_addr = read_address(in);
    connect.public_addr = read_address(in);
    connect.connected = in.le32() != 0;
    connect.instance = in.le32();
    connect.from_p2pid = read_id(in, from_length);
    connect.to_p2pid = read_id(in, to_length);
    connect.items = in.rest();
    return in.ok() ? std::optional(connect) : std::nullopt;
}

void write_connect(span_writer& out, const connect_body& connect) {
    out.u8(connect.hop_count).u8(connect.request_new_port).le16(connect.initial_seq);
    out.le32(static_cast<uint32_t>(connect.from_p2pid.size())).le32(static_cast<uint32_t>(connect.to_p2pid.size()));
    write_address(out, connect.private_addr);
    write_address(out, connect.public_addr);
    out.le32(connect.connected).le32(connect.instance);
    write_id(out, connect.from_p2pid);
    write_id(out, connect.to_p2pid);
    out.put(connect.items);
}

bool connect_fits(const protocol& rules, size_t from_size, size_t to_size) {
    const size_t items = rules.scrambles_on_request ? scramble_request_item.size() : 0;
    return connect_fixed_size + id_size(from_size) + id_size(to_size) + items <= max_frame_size;
}

std::optional<data_body> read_data(const protocol& rules, byte_span body) {
    byte_reader in(body);
    const uint16_t number = in.le16();
    data_body data{.urgent = (number & urgent_bit) != 0,
                   .number = static_cast<uint16_t>(number & ~urgent_bit),
                   .payload = in.take(in.le16())};
    if (!in.ok()) return std::nullopt;
    in.skip(padding(data.payload.size(), rules.payload_alignment));
    data.ack = in.rest();
    return data;
}

void write_data(const protocol& rules, span_writer& out, const data_body& data) {
    out.le16(data.urgent ? data.number | urgent_bit : data.number).le16(static_cast<uint16_t>(data.payload.size()));
    out.put(data.payload).zeros(padding(data.payload.size(), rules.payload_alignment));
}

size_t queue_ack::bitmap_size() const {
    return sizeof held - std::countr_zero(held) / 8;
}

void queue_ack::write_bitmap(span_writer& out) const {
    std::array<uint8_t, sizeof held> bitmap{};
    span_writer(bitmap).be64(held);
    out.put(byte_span(bitmap).first(bitmap_size()));
}

void queue_ack::read_bitmap(byte_span bitmap) {
    // No window is wider than these 64 bits, so further ones cannot name a fragment in flight.
    std::array<uint8_t, sizeof held> bytes{};
    std::ranges::copy(bitmap.first(std::min(bitmap.size(), bytes.size())), bytes.begin());
    held = byte_reader(bytes).be64();
}

void ack_block::write_bases(span_writer& out) const {
    out.le16(urgent.base | urgent_bit).le16(normal.base);
}

void ack_block::read_bases(byte_reader& in) {
    urgent.base = in.le16() & ~urgent_bit;
    normal.base = in.le16();
}

}  // namespace jme::p2p
