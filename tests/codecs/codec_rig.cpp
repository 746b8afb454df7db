/*
 * Builds a small graph of a source, the codec under test and a receiver, and passes samples
 * through it. A write goes from the source's stream into the codec, and the receiver's callback
 * keeps each output before the test looks at it. The format block set on the source's stream
 * applies to samples made after it.
 */
#include "codecs/codec_rig.h"

namespace jme::test {
namespace {

media_type_desc with_room_for_any_block(std::string_view text) {
    media_type_desc type = media_type_split(text);
    // Leaves room for a format block that set_format supplies after the stream exists.
    type.format_capacity = 512;
    return type;
}

}  // namespace

codec_rig::codec_rig(media_factory_function* plugin, std::string_view class_name, std::string_view input,
                     const std::string& params)
    : graph_({{"codec.a", plugin}}), source_(graph_, "name=rig", with_room_for_any_block(input)) {
    codec = graph_.create(class_name, "name=rig\n" + params);
    // Without a codec there are no output types to build a receiver from. Tests that expect a
    // refusal check `codec` for null.
    if (!codec) return;

    const auto accept = [](media_channel&, const ctx_event&) { return 0; };
    const auto keep = [this](media_channel&, media_istream&, const media_sample& sample, const ctx_event& event) {
        // Kept before the callback runs, so a callback that destroys the codec still leaves this
        // output counted.
        outputs.emplace_back(&sample);
        if (after_output) after_output(event);
        return 0;
    };
    // Registered after the codec is created, because the receiver accepts exactly the types that
    // the codec's class gives out. The callback holds `this`, so the rig must stay at its address.
    graph_.add_class({"receiver", codec->channel_class().desc.out_types, "", accept, keep});
    graph_.create("receiver", "name=rig");
}

void codec_rig::set_format(byte_span block) {
    media_ostream_set_format(source_.ostream(), block);
}

media_ref<media_sample> codec_rig::make_sample(byte_span data) const {
    return media_sample_create(source_.ostream().type(), data);
}

int codec_rig::write(byte_span data, uint32_t time_stamp) {
    const auto sample = make_sample(data);
    sample->time_stamp = time_stamp;
    sample->sequence = ++writes_;
    return write(*sample);
}

// Sends the sample as it is, with the caller's stamp and sequence number, and does not count it.
int codec_rig::write(const media_sample& sample) {
    return media_sample_write(source_.ostream(), sample, nullptr);
}

byte_vector codec_rig::joined() const {
    byte_vector all;
    for (const auto& sample : outputs) byte_writer(all).put(sample->data());
    return all;
}

std::vector<byte_vector> flv_packets(byte_span file) {
    constexpr uint8_t script_tag = 18;
    std::vector<byte_vector> packets;
    // Skips the 9-byte file header and the 4-byte size field after it. Each tag is likewise
    // followed by 4 bytes that repeat its size.
    for (byte_reader in(file.subspan(13)); !in.empty(); in.skip(4)) {
        const uint8_t type = in.u8();
        const uint32_t size = in.be24();
        // The time stamp takes 4 of these bytes and the stream id 3.
        in.skip(7);
        const byte_span body = in.take(size);
        if (type != script_tag) packets.push_back(to_vector(body.subspan(1)));
    }
    return packets;
}

}  // namespace jme::test
