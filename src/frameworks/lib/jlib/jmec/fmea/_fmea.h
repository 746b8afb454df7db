// The channel classes of fmea.
#pragma once

#include <memory>
#include <optional>

#include "jmec/mec.h"
#include "jmedia/plugin.h"
#include "jmedia_format/format_blocks.h"

namespace jme {

class plch;

/// A member of an engine channel. It opens its event lock for every call into the engine.
class mea_channel : public media_channel_handler {
public:
    explicit mea_channel(const media_channel_origin& origin);

protected:
    int on_create(const ctx_event&) override { return chl_ ? 0 : -1; }

    const std::shared_ptr<plch> chl_;
};

/// Has no stream until a pack has told it the format.
class capture_channel : public mea_channel {
public:
    using mea_channel::mea_channel;

    /// Runs under the event lock. 0 or -1.
    int write_routine(const mec_pack& pack, const ctx_event& event);

protected:
    /// Calls `open` when the pack tells the format. 0 also when the channel must wait for another pack; -1 refuses it.
    virtual int begin(const mec_pack& pack, const ctx_event& event) = 0;

    /// The sample's data and key flag; the pack's bytes as they are, unless the class knows better. Null on failure.
    virtual media_ref<media_sample> make_sample(const media_type_ref& type, const mec_pack& pack);

    int open(byte_span format_block, const mec_pack& pack, const ctx_event& event);

    /// Logs, and gives -1.
    int fail(const mec_pack& pack, const char* reason) const;

private:
    int on_ostream_create(media_ostream& ostream, const ctx_event&) override;

    media_ref<media_ostream> ostream_;
    bool opening_ = false;
};

class vid_capture_channel final : public capture_channel {
public:
    using capture_channel::capture_channel;

private:
    int begin(const mec_pack& pack, const ctx_event& event) override;
};

class aud_capture_channel final : public capture_channel {
public:
    using capture_channel::capture_channel;

private:
    int begin(const mec_pack& pack, const ctx_event& event) override;
};

/// Its encoder is the engine's user, so requests for key frames and bit rates become events.
class vid_h264_capture_channel final : public capture_channel {
public:
    using capture_channel::capture_channel;

private:
    int begin(const mec_pack& pack, const ctx_event& event) override;
    media_ref<media_sample> make_sample(const media_type_ref& type, const mec_pack& pack) override;
    int on_ctrl(const ctx_event& event) override;
    void ask_user(std::string_view control, json_ptr data, const ctx_event& event);

    video_h264_fmt format_;  ///< as far as it is known
};

/// Takes frames with and without ADTS headers, and always gives them with.
class aud_aac_capture_channel final : public capture_channel {
public:
    using capture_channel::capture_channel;

private:
    int begin(const mec_pack& pack, const ctx_event& event) override;
    media_ref<media_sample> make_sample(const media_type_ref& type, const mec_pack& pack) override;
    int read_adts_header(const mec_pack& pack);
    int read_config(const mec_pack& pack);

    audio_aac_fmt format_;
    int channels_ = 0;
};

class vid_play_channel final : public mea_channel {
public:
    using mea_channel::mea_channel;

private:
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;
};

class aud_play_channel final : public mea_channel {
public:
    using mea_channel::mea_channel;

private:
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;
};

/// Both `vid_h264_play` and `aud_aac_play`.
class coded_play_channel final : public mea_channel {
public:
    using mea_channel::mea_channel;

private:
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;
};

}  // namespace jme
