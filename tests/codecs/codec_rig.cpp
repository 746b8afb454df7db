#include "codecs/codec_rig.h"

namespace jme::test {
namespace {

constexpr size_t format_capacity = 512;

int accept_factory_event(media_factory&, const ctx_event&) {
    return 0;
}

int accept_channel_event(media_channel&, const ctx_event&) {
    return 0;
}

media_ref<media_channel> create_linked(media_channel_class& channel_class, std::string_view text = {}) {
    media_params params = media_params_create(text);
    media_params_set(params, "name", "rig");
    return media_channel_create(channel_class, &params, nullptr);
}

}  // namespace

codec_rig::codec_rig(media_factory_function* plugin, std::string_view class_name, std::string_view input,
                     std::string_view params) {
    const auto factory = media_factory_create(*module_, "codec.a", plugin, nullptr);
    const auto codec_class = media_search_channel_class(*module_, factory.get(), class_name);

    const auto keep = [this](media_channel&, media_istream&, const media_sample& sample, const ctx_event& event) {
        outputs.emplace_back(&sample);
        if (after_output) after_output(event);
        return 0;
    };
    const auto ends = media_factory_create(*module_, "rig.a", accept_factory_event, nullptr);
    const auto source_class =
        media_channel_class_create(*ends, {"source", "", codec_class->desc.in_types, accept_channel_event}, nullptr);
    const auto sink_class = media_channel_class_create(
        *ends, {"sink", codec_class->desc.out_types, "", accept_channel_event, keep}, nullptr);

    media_type_desc type = media_type_split(input);
    type.format_capacity = format_capacity;
    source_ = media_ostream_create(*create_linked(*source_class), type, nullptr, nullptr);
    codec = create_linked(*codec_class, params);
    create_linked(*sink_class);
}

codec_rig::~codec_rig() {
    media_module_destroy(*module_);
}

void codec_rig::set_format(byte_span block) {
    media_ostream_set_format(*source_, block);
}

media_ref<media_sample> codec_rig::make_sample(byte_span data) const {
    return media_sample_create(source_->type(), data);
}

int codec_rig::write(byte_span data, uint32_t time_stamp) {
    const auto sample = make_sample(data);
    sample->time_stamp = time_stamp;
    sample->sequence = ++writes_;
    return write(*sample);
}

int codec_rig::write(const media_sample& sample) {
    return media_sample_write(*source_, sample, nullptr);
}

int codec_rig::ctrl(std::string_view name, std::string_view params) {
    media_params set = media_params_create(params);
    return media_channel_ctrl(*codec, name, codec.get(), nullptr, &set, nullptr);
}

byte_vector codec_rig::joined() const {
    byte_vector all;
    for (const auto& sample : outputs) byte_writer(all).put(sample->data());
    return all;
}

std::vector<byte_vector> flv_packets(byte_span file) {
    constexpr uint8_t script_tag = 18;
    std::vector<byte_vector> packets;
    for (byte_reader in(file.subspan(13)); !in.empty(); in.skip(4)) {
        const uint8_t type = in.u8();
        const uint32_t size = in.be24();
        in.skip(7);
        const byte_span body = in.take(size);
        if (type != script_tag) packets.push_back(to_vector(body.subspan(1)));
    }
    return packets;
}

}  // namespace jme::test
