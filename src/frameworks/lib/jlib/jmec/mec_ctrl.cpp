// The methods of `mec_ctrl`.
#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jmec/event_data.h"
#include "jmec/mec_chl.h"

JME_LOG_TAG("lib.jlib.jmec.mec");

namespace jme {
namespace {

// speaker_volume mutes below this value: 0.009 mutes the channel, 0.01 does not.
constexpr double lowest_audible_volume = 0.01;
constexpr int32_t default_log_level = 2;

// A status without a case of its own, mec_param_invalid among them, reads as "param.invalid".
const char* code_of(mec_status status) {
    switch (status) {
        case mec_succeed: return "succeed";
        case mec_chl_id_unknown: return "chl.id.unknown";
        case mec_chl_id_missing: return "chl.id.missing";
        case mec_set_failed: return "set.failed";
        case mec_canvas_resize_failed: return "canvas.resize.failed";
        case mec_method_unknown: return "method.unknown";
        case mec_play_failed: return "play.failed";
        case mec_query_failed: return "query.failed";
        default: return "param.invalid";
    }
}

mec_event result(mec_status status, json_ptr data = nullptr) {
    return {.type = "result", .status = status, .code = code_of(status), .data = std::move(data)};
}

// Holds only references, pointers and views, which are good for the length of one mec_ctrl call,
// so a handler must not keep it.
struct method_call {
    engine_lock& lock;
    mec& engine;
    int32_t chl_id;
    plch* chl;  ///< null for id 0
    std::string_view method;
    std::string_view params_text;
    const json_node* params;

    void log(const char* reason) const {
        // The method name comes from the caller, so it is cut to 64 bytes and escaped before it
        // reaches the log. Parameters are printed only when they parsed, and then through
        // loggable_json, which masks passwords.
        JME_ERR("mec_ctrl(%s, chl_id[%d], method[%s], params[%s]) %s", engine.describe().c_str(), chl_id,
                json_escape(method.substr(0, 64)).c_str(), params ? loggable_json(params_text).c_str() : "", reason);
    }
    mec_event fail(mec_status status, const char* reason) const {
        log(reason);
        return result(status);
    }
};

mec_event unsupported(const method_call& call) {
    return call.fail(mec_method_unknown, "not support now!");
}

// Id 0 gets past the table, where the channel of this method is optional, and fails here with
// "set.failed" instead of "chl.id.missing". Without a "bg.img" the answer is an empty event and
// not a result; with one the method counts as unsupported.
mec_event set(const method_call& call) {
    if (!call.chl) return call.fail(mec_set_failed, "missing chl-id.");
    return json_text(call.params, "bg.img").empty() ? mec_event() : unsupported(call);
}

mec_event query(const method_call& call) {
    mec_event answer;
    try {
        answer = result(mec_succeed, call.chl->query());
    } catch (const std::bad_alloc&) {
        answer = call.fail(mec_query_failed, "failed when mec__chl_query().");
    }
    // The id is set on both paths, so that a failed query also names its channel.
    answer.chl_id = call.chl_id;
    return answer;
}

void add_size(json_node* object, jcanvas_size size) {
    json_create_int(object, "width", size.width);
    json_create_int(object, "height", size.height);
}

// Each part is added only when there is something to measure, and the answer succeeds regardless:
// with id 0 and no canvas, data is an empty object.
mec_event pic_query(const method_call& call) {
    json_ptr data = json_create_object();
    if (call.chl && call.chl->picture()) {
        json_node* chl = json_create_object(data.get(), "chl");
        json_create_int(chl, "id", call.chl_id);
        add_size(chl, call.chl->picture()->full_size());
    }
    if (call.engine.canvas()) {
        const jcanvas_pic_info info = jcanvas_pic_query(*call.engine.canvas());
        json_create_int(data.get(), "counts", info.counts);
        add_size(json_create_object(data.get(), "background"), info.background);
        add_size(json_create_object(data.get(), "max"), info.max);
        add_size(json_create_object(data.get(), "min"), info.min);
        add_size(json_create_object(data.get(), "average"), info.average);
        add_size(json_create_object(data.get(), "canvas"), info.canvas);
    }
    return result(mec_succeed, std::move(data));
}

mec_event canvas_resize(const method_call& call) {
    if (call.engine.resize_canvas(call.lock, call.params)) return result(mec_succeed);
    return call.fail(mec_canvas_resize_failed, "failed when jcanvas_set()");
}

// Passes the method on to the first source alone. Callers need a channel, which their rows in the
// table guarantee. `params` may be null; otherwise the source may write to it.
mec_event tell_source(const method_call& call, media_params* params) {
    const std::vector<member_ptr> sources = call.chl->members(stream_role::source);
    if (sources.empty()) return call.fail(mec_chl_id_missing, "missing chl-id.");

    // This reference keeps the source in existence during the gap, when other threads may take the
    // engine lock and change the channel.
    const media_ref<media_channel> source = sources.front()->channel;
    int answer = 0;
    {
        const engine_gap gap(call.lock);
        answer = media_channel_ctrl(*source, call.method, source.get(), nullptr, params, nullptr);
    }
    return answer == 0 ? result(mec_succeed) : call.fail(mec_play_failed, "failed when media_channel_ctrl()");
}

// One handler serves both methods, since tell_source forwards call.method and the source tells
// them apart by that name.
mec_event play_or_pause(const method_call& call) {
    return tell_source(call, nullptr);
}

/// Answers with what the source wrote besides the request: a file tells where each track now stands.
mec_event seek(const method_call& call) {
    constexpr const char* request[] = {"pos", "time", "move", "type"};
    media_params params;
    for (const char* key : request) media_params_set(params, key, json_text(call.params, key));
    mec_event answer = tell_source(call, &params);
    // The same object carried the request out and brings the reply back. Blanking the request keys
    // leaves what the source added, so a value that it wrote under "pos" or "time" is dropped too.
    for (const char* key : request) media_params_set(params, key, "");
    if (answer.status != mec_succeed || params.size() == 0) return answer;
    answer.data = json_create_object();
    media_params_to_json(params, *answer.data);
    return answer;
}

mec_event dump_graph(const method_call& call) {
    media_dump_options options{.file = std::string(json_text(call.params, "file")),
                               .start = static_cast<uint32_t>(json_int(call.params, "start")),
                               .counts = static_cast<uint32_t>(json_int(call.params, "counts")),
                               .size = static_cast<uint32_t>(json_int(call.params, "size"))};
    if (const json_node* args = json_get_child(call.params, "args")) {
        for (const json_ptr& arg : args->children) options.args.push_back(arg->value);
    }
    // Holds the graph by a reference of its own, since mec_module may let go of graph_ during the
    // gap.
    const media_ref<media_module> graph = mec_module::instance().graph();
    int written = 0;
    {
        const engine_gap gap(call.lock);
        written = media_dump(*graph, options);
    }
    if (written < 0) call.log("failed when media_dump().");
    return result(mec_succeed);
}

mec_event set_log_level(const method_call& call) {
    printf_ex_level_set(json_text(call.params, "module"), json_int(call.params, "level", default_log_level));
    return result(mec_succeed);
}

mec_event speaker_volume(const method_call& call) {
    double volume = 0;
    json_get_double(json_get_child(call.params, "value"), volume);
    // The volume is reduced to on or off: 0.5 unmutes just as 1 does. This is the flag that
    // speaker_mute writes too, so the later of the two calls wins.
    call.chl->speaker_mute = volume < lowest_audible_volume;
    return result(mec_succeed);
}

mec_event speaker_mute(const method_call& call) {
    call.chl->speaker_mute = json_int(call.params, "value") != 0;
    return result(mec_succeed);
}

// mec_ctrl checks this before it runs a row, so handlers marked `required` use call.chl without a
// test, and the others must test it.
enum class channel_need { optional, required };

struct method_row {
    std::string_view name;
    mec_event (*run)(const method_call&);
    channel_need channel = channel_need::optional;
};

constexpr method_row methods[] = {
    {"set", set},
    {"max", unsupported},
    {"query", query, channel_need::required},
    {"pic.query", pic_query},
    {"canvas.resize", canvas_resize},
    {"play", play_or_pause, channel_need::required},
    {"pause", play_or_pause, channel_need::required},
    {"seek", seek, channel_need::required},
    {"debug.media.snapshot", dump_graph},
    {"debug.media.dump", dump_graph},
    {"debug.printf_ex.level.set", set_log_level},
    {"speaker.volume", speaker_volume, channel_need::required},
    {"speaker.mute", speaker_mute, channel_need::required},
};

}  // namespace

mec_event mec_ctrl(mec& engine, int32_t chl_id, std::string_view method, std::string_view params) {
    // Keeps the engine in existence over the gaps that handlers open. It is declared before the
    // lock and so is released after it.
    const std::shared_ptr<mec> pinned = engine.shared_from_this();
    // Parsed before the lock is taken, so that long parameters hold up no other thread.
    const json_ptr json = json_decode(params);
    engine_lock lock;
    const std::shared_ptr<plch> chl = engine.chl_find(chl_id);
    const method_call call{lock, engine, chl_id, chl.get(), method, params, json.get()};

    if (!engine.alive() || method.empty()) return call.fail(mec_param_invalid, "invalid param.");
    // Id 0 addresses the engine itself. For "speaker.mute", id 0 ends in "chl.id.missing" below,
    // while a nonzero id that is not found ends in "chl.id.unknown" here.
    if (chl_id != 0 && !chl) return call.fail(mec_chl_id_unknown, "unknown chl-id.");
    const auto* row = std::ranges::find(methods, method, &method_row::name);
    if (row == std::end(methods)) return call.fail(mec_method_unknown, "unknown method.");
    if (row->channel == channel_need::required && !chl) return call.fail(mec_chl_id_missing, "missing chl-id.");
    return row->run(call);
}

}  // namespace jme
