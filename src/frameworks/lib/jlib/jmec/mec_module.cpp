/*
 * Starts the plug-ins for the first engine, finds channel classes by name or by URL, and stops the
 * plug-ins after the last engine has left. Slow work on the graph runs inside an engine_gap, so
 * shared state is settled before a gap opens: changing_ stays raised while the graph starts or
 * stops, and engine_alloc waits for it to fall. engine_alloc has to succeed before classes are
 * looked up, since the lookups dereference graph_. Work that the caller must not wait for goes to
 * `chores`, which runs it later with a lock of its own.
 */
#include "jmec/mec_module.h"

#include <algorithm>
#include <array>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmec/engine.h"
#include "jmec/factory_table.h"
#include "jmec/mec_chl.h"

JME_LOG_TAG("lib.jlib.jmec.mec_module");

namespace jme {
namespace {

struct transport {
    std::string_view sender, receiver;
};

constexpr transport rtdp{"rtdp_send", "rtdp_recv"};
constexpr transport jutp{"jutp_send", "jutp_recv"};
constexpr transport rtmp{"rtmp_client_publish", "rtmp_client_play"};
constexpr transport rtsp{"rtsp_client_record", "rtsp_client_play"};
constexpr transport mp4{"mp4_write", "mp4_read"};
constexpr transport h264file{"h264file_write", "h264file_read"};

// Nothing comes back for a scheme that is not listed. A file is told by its ending, in either
// case: "file:a.H264" gives h264file, "file:a.flv" gives mp4.
std::optional<transport> transport_of(std::string_view url) {
    if (starts_with_nocase(url, "rtmp:")) return rtmp;
    if (starts_with_nocase(url, "rtsp:") || starts_with_nocase(url, "trtsp:")) return rtsp;
    if (starts_with_nocase(url, "rtdp:")) return rtdp;
    if (starts_with_nocase(url, "jutp:")) return jutp;
    if (!starts_with_nocase(url, "file:")) return std::nullopt;
    return ends_with_nocase(url, ".264") || ends_with_nocase(url, ".h264") ? h264file : mp4;
}

struct engine_class {
    std::string_view name, factory_file;
    bool optional = false;  ///< the plug-in may be built without it
};

// The classes that the engine uses by name, each in the factory that registers it.
constexpr engine_class engine_classes[] = {
    {"aud_capture", "fmea.a"},
    {"aud_aac_capture", "fmea.a"},
    {"aud_play", "fmea.a"},
    {"aud_aac_play", "fmea.a"},
    {"vid_capture", "fmea.a"},
    {"vid_h264_capture", "fmea.a"},
    {"vid_play", "fmea.a"},
    {"vid_h264_play", "fmea.a"},
    {"h264_decode", "h264.a"},
    {"h264_encode", "h264.a"},
    {"aac_decode", "faacx.a"},
    {"aac_encode", "faacx.a", true},  // a build without vo-aacenc decodes only
    {"flv_decode", "fflv.a"},
    {"nellymoser_decode", "fnellymoser.a"},
    {"rtmp_client_publish", "frtmp.a"},
    {"rtmp_client_play", "frtmp.a"},
    {"rtsp_client_record", "frtsp.a"},
    {"rtsp_client_play", "frtsp.a"},
    {"rtdp_recv", "frtdp.a"},
    {"rtdp_send", "frtdp.a"},
    {"jutp_recv", "fjutp.a"},
    {"jutp_send", "fjutp.a"},
    {"mp4_read", "fmp4.a"},
    {"mp4_write", "fmp4.a"},
    {"h264file_read", "fh264file.a"},
    {"h264file_write", "fh264file.a"},
};

/// A plug-in that cannot start says why in `failure`, when it can.
media_ref<media_module> start_graph(std::string conf, std::string& failure) {
    media_ref<media_module> graph = media_module_create({std::move(conf), chl_on_event});
    std::vector<media_ref<media_factory>> factories;
    for (const factory_row& row : factory_table()) {
        if (media_ref<media_factory> factory = media_factory_create(*graph, row.file, row.entry, nullptr, &failure)) {
            factories.push_back(std::move(factory));
            continue;
        }
        JME_ERR("mec__module_init(factory[%.*s]) failed when media_factory_create().", JME_SV(row.file));
        media_module_destroy(*graph);
        return nullptr;
    }
    if (const std::optional<std::string> missing = missing_engine_class(*graph, factories)) {
        JME_ERR("mec__module_init(class[%s]) failed when media_class_find().", missing->c_str());
        media_module_destroy(*graph);
        return nullptr;
    }
    return graph;
}

}  // namespace

std::optional<std::string> missing_engine_class(media_module& graph,
                                                std::span<const media_ref<media_factory>> factories) {
    for (const engine_class& wanted : engine_classes) {
        const auto factory = std::ranges::find(factories, wanted.factory_file, [](const auto& f) { return f->file; });
        if (factory == std::ranges::end(factories)) continue;
        const media_ref<media_channel_class> found = media_search_channel_class(graph, factory->get(), wanted.name);
        // A class of that name from another factory counts as missing, even an optional one. A
        // class that is not found at all is let through only when it is optional.
        if (found ? &found->factory() != factory->get() : !wanted.optional) {
            return format("%.*s in %.*s", JME_SV(wanted.name), JME_SV(wanted.factory_file));
        }
    }
    return std::nullopt;
}

mec_module& mec_module::instance() {
    // Never destroyed: no thread may be joined while a library unloads.
    static auto& module = *new mec_module;
    return module;
}

int32_t mec_module::engine_alloc(engine_lock& lock, const std::shared_ptr<mec>& engine) {
    // Plug-ins that are about to stop get their time, so that this engine's settings count. If a callback holds them
    // up, they serve this engine as they are.
    if (!in_user_callback()) lock.wait_for(callback_patience, [this] { return !graph_ || !engines_.empty(); });
    // module_init and module_uninit_when_unused open a gap with changing_ raised. Without this
    // wait, a second engine could find graph_ null in that gap and start a second graph.
    lock.wait([this] { return changing_ == 0; });

    if (!graph_ && !module_init(lock, engine->settings.module)) {
        JME_ERR("mec__engine_alloc() failed when mec_module_init().");
        return 0;
    }
    if (engines_.size() >= max_engines) {
        JME_ERR("mec__engine_alloc() failed mec-counts overflow[%zu].", max_engines);
        return 0;
    }
    engines_.push_back(engine);
    // Wakes the waits that look at engines_, such as the one in module_uninit_when_unused, which
    // then leaves the plug-ins running.
    lock.notify();
    // module_init resets the counter, so the first engine of each start gets 1, and 0 is left to
    // mean failure.
    return ++last_engine_id_;
}

void mec_module::engine_free(engine_lock& lock, const mec& engine, teardown when) {
    std::erase_if(engines_, [&engine](const auto& entry) { return entry.get() == &engine; });
    if (!engines_.empty()) return;
    // Stopping the plug-ins waits for their threads, which a caller inside a callback must not do.
    if (when == teardown::behind || in_user_callback() || chores.busy()) {
        chores.post([this](engine_lock& held) { module_uninit_when_unused(held); });
    } else {
        module_uninit_when_unused(lock);
    }
}

void mec_module::destroy_channels(engine_lock& lock, std::vector<media_ref<media_channel>> channels, teardown when) {
    // The chore owns the references, so the channels can wait in the queue after the caller has
    // returned.
    janitor::chore work = [this, doomed = std::move(channels)](engine_lock& held) {
        // Counted up before the gap opens and down after it closes, so the counter changes only
        // under the lock.
        const scoped_count tearing_down(channel_teardowns_);
        const engine_gap gap(held);
        for (const media_ref<media_channel>& channel : doomed) {
            if (channel->alive()) media_channel_destroy(*channel, nullptr);
        }
    };
    // Destroying a channel joins its threads. Two callbacks that destroy each other's would wait for ever.
    if (when == teardown::behind || (in_user_callback() && channel_teardowns_ > 0)) {
        chores.post(std::move(work));
    } else {
        work(lock);
    }
}

media_ref<media_channel_class> mec_module::find_class(std::string_view name) const {
    return media_search_channel_class(*graph_, nullptr, name);
}

media_ref<media_channel_class> mec_module::get_trans_class(stream_role role, std::string_view url) const {
    const auto class_of = [&](const transport& pair) {
        return find_class(role == stream_role::destination ? pair.sender : pair.receiver);
    };
    // A URL with a known scheme is tied to its own transport, and the result is null if that class
    // is absent. Any other URL takes the first transport below that has both halves: without
    // rtdp_recv, jutp is tried next, even for a destination, which needs only the sender.
    if (const std::optional<transport> named = transport_of(url)) return class_of(*named);
    for (const transport& pair : {rtdp, jutp, rtmp, rtsp, mp4, h264file}) {
        if (find_class(pair.sender) && find_class(pair.receiver)) return class_of(pair);
    }
    return nullptr;
}

// Raises changing_ before the gap, so that other engines wait while the plug-ins start, and fills
// graph_ only once the lock is back. After a failure graph_ is null, and the next engine_alloc
// tries again.
bool mec_module::module_init(engine_lock& lock, const module_settings& settings) {
    const scoped_count starting(changing_);
    media_ref<media_module> graph;
    std::string failure;
    {
        const engine_gap gap(lock);
        graph = start_graph(module_parameter_text(settings), failure);
    }
    graph_ = std::move(graph);
    start_failure_ = std::move(failure);
    last_engine_id_ = 0;
    return static_cast<bool>(graph_);
}

void mec_module::module_uninit_when_unused(engine_lock& lock) {
    // An open gap may belong to a thread that still uses the graph, so the stop waits until none
    // is left. An engine that enters meanwhile ends the wait and keeps the graph.
    lock.wait([&] { return !engines_.empty() || !lock.has_gaps(); });
    if (!engines_.empty() || !graph_) return;

    // Emptied under the lock, before the gap, so that no thread picks up a graph that is being
    // destroyed.
    media_ref<media_module> graph = std::exchange(graph_, nullptr);
    const scoped_count stopping(changing_);
    const engine_gap gap(lock);
    // The reference moves into a temporary that ends with this statement, so it is released while
    // the gap is still open.
    media_module_destroy(*std::exchange(graph, nullptr));
}

}  // namespace jme
