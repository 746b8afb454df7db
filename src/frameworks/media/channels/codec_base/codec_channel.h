// What every encoding and decoding channel has: one output stream, made at creation or, when the parameter
// "ostream_create_on_data" is set, for the first sample.
#pragma once

#include <string>
#include <string_view>

#include "jmedia/plugin.h"

namespace jme {

/// Each `caller` is the name under which a failure is logged. Whatever takes the event opens the event lock, so a
/// channel leaves its state consistent before it calls one, and frees its codec in its destructor only.
class codec_channel : public media_channel_handler {
public:
    using media_channel_handler::media_channel_handler;

protected:
    /// The type that the output stream is made with. It may view members of the channel.
    virtual media_type_desc output_type() const = 0;

    /// For `on_create`: makes the stream unless it is to wait for data. False when that fails.
    bool prepare_output(const char* caller, const ctx_event& event);

    /// Makes the stream unless it has been made. False when that fails.
    bool open_output(const char* caller, const ctx_event& event);

    /// Whether samples can be written; the functions below need that.
    bool check_output(const char* caller) const;

    media_ostream& output() const { return *output_; }
    void set_output_format(byte_span block) { media_ostream_set_format(*output_, block); }

    /// An unfilled sample with the times of `input`, or null.
    media_ref<media_sample> make_sample(const char* caller, size_t size, const media_sample& input) const;

    /// What the channel's log lines are limited by: its description, told apart from another channel's of the same
    /// name, so that one channel's repeated failure does not hide another's.
    std::string log_subject() const;

    /// A receiver's refusal says nothing about this channel, and the receiver logs it.
    void write_sample(const media_sample& sample, const ctx_event& event);

    /// Says once for each `what`, in the log and to the page as "notify.track.refused", that the stream of `input`
    /// holds what this channel cannot decode; `what` names it in words, such as "AAC Main profile".
    void refuse_track(const char* caller, std::string_view what, const media_sample& input, const ctx_event& event);

private:
    media_ref<media_ostream> output_;
    std::string refused_;
    bool opening_ = false;
};

}  // namespace jme
