#include "jrtsp/rtcp.h"

#include "jcore/text/string_ex.h"
#include "jrtsp/rtp_packet.h"

namespace jme {
namespace {

constexpr uint8_t sender_report = 200;
constexpr uint8_t receiver_report = 201;
constexpr uint8_t source_description = 202;
constexpr uint8_t goodbye = 203;
constexpr uint8_t cname_item = 1;
constexpr size_t header_size = 4;
constexpr size_t sender_info_size = 24;  ///< behind the header, with the SSRC
constexpr int64_t ntp_unix_offset_s = 2'208'988'800;

/// A packet's length counts 32-bit words, less one.
void write_header(byte_writer& out, uint8_t count, uint8_t type, size_t size) {
    out.u8(rtp_version_2 | count).u8(type).be16(static_cast<uint16_t>(size / 4 - 1));
}

void write_name(byte_writer& out, uint32_t ssrc) {
    const std::string name = format("jme-%08x", ssrc);
    const size_t items = 2 + name.size() + 1;  // type, length, text, and the end of the list
    const size_t size = header_size + 4 + (items + 3) / 4 * 4;
    write_header(out, 1, source_description, size);
    out.be32(ssrc).u8(cname_item).u8(static_cast<uint8_t>(name.size())).text(name);
    out.zeros(size - header_size - 4 - 2 - name.size());
}

void write_block(byte_writer& out, const rtcp_report_block& block) {
    out.be32(block.source).be32(uint32_t{block.fraction_lost} << 24 | (block.lost & 0xffffff)).be32(block.highest_seq);
    out.be32(block.jitter).be32(block.last_sr).be32(block.since_last_sr);
}

}  // namespace

ntp_time ntp_from_unix_us(int64_t unix_us) {
    const int64_t seconds = unix_us / 1'000'000 + ntp_unix_offset_s;
    const auto fraction = static_cast<uint64_t>(unix_us % 1'000'000) * (uint64_t{1} << 32) / 1'000'000;
    return static_cast<uint64_t>(seconds) << 32 | fraction;
}

int64_t ntp_diff_ms(ntp_time later, ntp_time earlier) {
    const auto diff = static_cast<int64_t>(later - earlier);
    return (diff >> 32) * 1000 + static_cast<int64_t>(((diff & 0xffffffff) * 1000 + (uint64_t{1} << 31)) >> 32);
}

byte_vector rtcp_write_sender_report(const rtcp_sender_info& info) {
    byte_vector packet;
    byte_writer out(packet);
    write_header(out, 0, sender_report, header_size + sender_info_size);
    out.be32(info.ssrc).be64(info.ntp).be32(info.rtp_time).be32(info.packets).be32(info.octets);
    write_name(out, info.ssrc);
    return packet;
}

byte_vector rtcp_write_receiver_report(uint32_t ssrc, const std::optional<rtcp_report_block>& block) {
    byte_vector packet;
    byte_writer out(packet);
    write_header(out, block ? 1 : 0, receiver_report, header_size + 4 + (block ? 24 : 0));
    out.be32(ssrc);
    if (block) write_block(out, *block);
    write_name(out, ssrc);
    return packet;
}

byte_vector rtcp_write_bye(uint32_t ssrc) {
    byte_vector packet;
    byte_writer out(packet);
    write_header(out, 0, receiver_report, header_size + 4);
    out.be32(ssrc);
    write_header(out, 1, goodbye, header_size + 4);
    out.be32(ssrc);
    return packet;
}

rtcp_summary rtcp_parse(byte_span data) {
    rtcp_summary summary;
    byte_reader in(data);
    while (in.remaining() >= header_size) {
        const uint8_t first = in.u8();
        const uint8_t type = in.u8();
        byte_reader body(in.take(size_t{in.be16()} * 4));
        if (!rtp_is_version_2(first) || !in.ok()) break;
        summary.valid = true;
        if (type == goodbye) summary.bye = true;
        if (type != sender_report || summary.sender || body.remaining() < sender_info_size) continue;
        summary.sender = rtcp_sender_info{.ssrc = body.be32(),
                                          .ntp = body.be64(),
                                          .rtp_time = body.be32(),
                                          .packets = body.be32(),
                                          .octets = body.be32()};
    }
    return summary;
}

}  // namespace jme
