/*
 * Gives codec channels their one output stream and the steps for writing to it. A derived channel
 * calls prepare_output while it is created, then open_output and check_output at the start of a
 * write, and only after those make_sample and write_sample, which use the stream without a test.
 * Input that cannot be decoded goes to refuse_track instead, which raises a notice on the channel.
 */
#include "codec_base/codec_channel.h"

#include <cstdint>
#include <string>
#include <utility>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.codec_base.codec_channel");

namespace jme {

bool codec_channel::prepare_output(const char* caller, const ctx_event& event) {
    return media_params_get_int(channel().params, "ostream_create_on_data") != 0 || open_output(caller, event);
}

bool codec_channel::open_output(const char*, const ctx_event& event) {
    // A sample that arrives while the stream is being made must not make a second one.
    if (output_ || std::exchange(opening_, true)) return true;
    // The maker gets the event, so another sample can come in before it returns. For that sample
    // open_output answers true while output_ is still null, and check_output then turns it away.
    output_ = media_ostream_create(channel(), output_type(), nullptr, &event);
    opening_ = false;
    // The stream's maker says why, unless the channel is closing.
    return static_cast<bool>(output_);
}

std::string codec_channel::log_subject() const {
    return channel().describe() + '@' + std::to_string(reinterpret_cast<uintptr_t>(&channel()));
}

bool codec_channel::check_output(const char* caller) const {
    if (output_ && output_->alive()) return true;
    // A stream that is gone while the channel closes is expected, so only a live channel logs it.
    if (alive()) JME_ERR("%s(%s) missing ostream.", caller, channel().describe().c_str());
    return false;
}

media_ref<media_sample> codec_channel::make_sample(const char* caller, size_t size, const media_sample& input) const {
    auto sample = media_sample_create(output_->type(), static_cast<int64_t>(size));
    if (sample) {
        sample->inherit(input);
    } else {
        JME_ERR("%s(%s) failed when media_sample_create().", caller, channel().describe().c_str());
    }
    return sample;
}

void codec_channel::write_sample(const media_sample& sample, const ctx_event& event) {
    media_sample_write(*output_, sample, &event);  // a receiver that refuses it says why
}

void codec_channel::refuse_track(const char* caller, std::string_view what, const media_sample& input,
                                 const ctx_event& event) {
    if (refused_ == what) return;
    // Remembered before the notice is raised, since raising it can let in another sample with the
    // same refusal.
    refused_ = what;
    const std::string type = input.type().text();
    JME_ERR("%s(%s) refused %s: %.*s cannot be decoded.", caller, channel().describe().c_str(), type.c_str(),
            JME_SV(what));
    media_params notice;
    media_params_set(notice, "track.type", type);
    media_params_set(notice, "track.format", what);
    if (media_channel_ctrl(channel(), "notify.track.refused", &channel(), &channel(), &notice, &event) != 0 &&
        alive()) {
        JME_ERR("%s(%s) failed when raise ctrl.notify.track.refused.", caller, channel().describe().c_str());
    }
}

}  // namespace jme
