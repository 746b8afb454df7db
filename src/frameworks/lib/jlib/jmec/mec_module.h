// What the engines of a process share: one media graph with its plug-ins, which lives as long as any engine does.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jmec/engine_lock.h"
#include "jmec/janitor.h"
#include "jmec/mec_param.h"
#include "jmedia/module.h"

namespace jme {

class mec;

/// The first class that the engine uses and that one of `factories` should have registered, or nothing. The
/// factories of plug-ins that this build lacks are not given, and their classes are not asked for; nor is the AAC
/// encoder, without which a plug-in may be built.
std::optional<std::string> missing_engine_class(media_module& graph,
                                                std::span<const media_ref<media_factory>> factories);

/// Whether the caller may wait for the threads of the graph, or must leave that to the janitor.
enum class teardown { now, behind };

/// Guarded by the engine lock.
class mec_module {
public:
    static constexpr size_t max_engines = 16;

    static mec_module& instance();

    /// Enters the engine and gives its id; 0 on failure. The first engine starts the plug-ins with its settings.
    int32_t engine_alloc(engine_lock& lock, const std::shared_ptr<mec>& engine);

    /// Why the plug-ins last failed to start, such as "the RTMP server cannot listen on TCP port 1935: Address already
    /// in use", in words for the person who runs the engine; empty when they started or gave no reason.
    const std::string& start_failure() const { return start_failure_; }

    /// The last engine stops them.
    void engine_free(engine_lock& lock, const mec& engine, teardown when);

    /// Destroys the members of an engine channel, in order.
    void destroy_channels(engine_lock& lock, std::vector<media_ref<media_channel>> channels, teardown when);

    /// Oldest first.
    const std::vector<std::shared_ptr<mec>>& engines() const { return engines_; }

    /// These two only while there is an engine. A class is null when this build lacks its plug-in.
    const media_ref<media_module>& graph() const { return graph_; }
    media_ref<media_channel_class> find_class(std::string_view name) const;

    /// The class that serves a URL as a source or a destination, or null.
    media_ref<media_channel_class> get_trans_class(stream_role role, std::string_view url) const;

    janitor chores;

private:
    bool module_init(engine_lock& lock, const module_settings& settings);
    void module_uninit_when_unused(engine_lock& lock);

    media_ref<media_module> graph_;
    std::string start_failure_;
    int changing_ = 0;  ///< 1 while a thread starts or stops the plug-ins
    int channel_teardowns_ = 0;
    int32_t last_engine_id_ = 0;
    std::vector<std::shared_ptr<mec>> engines_;
};

}  // namespace jme
