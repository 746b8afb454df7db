// Channel classes, which plug-ins register, and channels, their instances. To write a class see "jmedia/plugin.h".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jmedia/event.h"
#include "jmedia/object.h"
#include "jmedia/params.h"
#include "jmedia/sample.h"
#include "jmedia/stream.h"
#include "jmedia/type.h"

namespace jme {

class media_factory;
class media_module;

/// Both run under the event lock of the channel that they are given. 0 is success or consent; an exception is -1.
using media_channel_on_event = std::function<int(media_channel&, const ctx_event&)>;
using media_channel_on_write =
    std::function<int(media_channel&, media_istream&, const media_sample&, const ctx_event&)>;

struct media_channel_class_desc {
    std::string name;
    std::string in_types;  ///< a capability text, or empty
    std::string out_types;
    media_channel_on_event channel_on_event;
    media_channel_on_write channel_on_write;  ///< none for a class that takes no samples
};

class media_channel_class : public media_object {
    // Released last: the callbacks may be code of the factory's library.
    const media_ref<media_factory> factory_;

public:
    static constexpr media_kind object_kind = media_kind::channel_class;

    media_factory& factory() const { return *factory_; }
    const std::string& name() const { return desc.name; }

    /// "channel_class[{[mcls]name, in[..], out[..]}]"
    std::string describe() const;

    const media_channel_class_desc desc;
    const std::optional<media_capability> in_capability;
    const std::optional<media_capability> out_capability;

protected:
    media_channel_class(media_factory& factory, media_channel_class_desc description,
                        std::optional<media_capability> in, std::optional<media_capability> out);
    ~media_channel_class() override;
};

/// Null for a dead or nameless factory, a description without name or event callback, or a bad capability text.
media_ref<media_channel_class> media_channel_class_create(media_factory& factory, media_channel_class_desc desc,
                                                          const ctx_event* event);

/// Destroys its channels too. 0, or -1 for a dead class.
int media_channel_class_destroy(media_channel_class& channel_class, const ctx_event* event);

/// What has passed one side of a channel.
struct media_channel_side : media_traffic {
    int32_t links = 0;       ///< now
    int32_t links_made = 0;  ///< ever
};

enum media_channel_flag : uint32_t {
    media_channel_p2ping = 8,  ///< the last sample went over a direct link to a peer
};

class media_channel : public media_object {
public:
    static constexpr media_kind object_kind = media_kind::channel;

    media_channel_class& channel_class() const { return *class_; }
    media_factory& factory() const { return class_->factory(); }
    media_module& module() const;

    /// The name of its group. Empty until the module's "create" callback has returned.
    std::string name() const;

    /// Its live streams, oldest first.
    std::vector<media_ref<media_istream>> istreams() const;
    std::vector<media_ref<media_ostream>> ostreams() const;

    media_channel_side input() const;
    media_channel_side output() const;

    /// "channel[{[mchl]class[name]}]"
    std::string describe() const;

    media_params params;    ///< its own copy
    const std::string src;  ///< "src" as it was at creation; mask it before it is logged
    const uint32_t creation_tick;

    // Kept by the peer-to-peer classes.
    std::atomic<uint32_t> flags = 0;
    std::atomic<uint64_t> p2p_samples = 0;
    std::atomic<uint64_t> p2p_bytes = 0;

protected:
    media_channel(media_channel_class& channel_class, const media_params* parameters);
    ~media_channel() override;

private:
    const media_ref<media_channel_class> class_;
};

/// Sends "create" to the module and then to the class, and links the channel to the newest video and audio of its
/// "name". On failure both get "destroy" and the result is null. The parameters are listed in docs/media-graph.md.
media_ref<media_channel> media_channel_create(media_channel_class& channel_class, const media_params* params,
                                              const ctx_event* event);

/// Destroys its streams, then sends "destroy". Legal inside its own callbacks. 0, or -1 for a dead channel.
int media_channel_destroy(media_channel& channel, const ctx_event* event);

/// Runs `routine` under the channel's event lock: how a thread of a plug-in reaches its channel. Returns the routine's
/// result, or -1 without running it when the channel is dead by the time it has the lock.
int media_channel_call(media_channel& channel, media_routine routine, const ctx_event* event);

/// Sends the control to the module and then to the class, whose result it returns. -1 for a dead channel, or a target
/// that is another channel.
int media_channel_ctrl(media_channel& channel, std::string_view name, media_object* target, media_object* source,
                       media_params* params, const ctx_event* event);

/// Sends the control up the link, as a sender asks for "idr". 0 also when nothing feeds the stream.
int media_istream_ctrl_source(media_istream& istream, std::string_view name, media_params* params,
                              const ctx_event* event);

/// Whether a channel that receives from the network passes a control of that name on to the peer that sends.
bool media_ctrl_is_for_sender(std::string_view name);

}  // namespace jme
