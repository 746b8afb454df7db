/*
 * Runs an engine and keeps copies of the events and packs it hands to its callbacks. The callbacks
 * append under one mutex, and the readers take the same mutex and return copies, so a test can
 * inspect results while the engine goes on. The waiting methods check these records repeatedly
 * until a match or enough packs turn up. Failed calls and waits become exceptions that carry the
 * request, the answer or the events seen.
 */
#include "engine_kit/test_engine.h"

#include <algorithm>
#include <stdexcept>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme::test {
namespace {

// Empty texts and channel 0 act as wildcards, so this filter can't single out events of channel 0
// itself.
bool is_event(const page_event& event, std::string_view type, std::string_view code, int32_t chl_id) {
    return (type.empty() || event.type == type) && (code.empty() || event.code == code) &&
           (chl_id == 0 || event.chl_id == chl_id);
}

}  // namespace

std::string stream_of(std::string_view url) {
    // Escaping keeps a quote or backslash in the URL from ending the string early.
    return "{url: \"" + json_escape(url) + "\"}";
}

page_event::page_event(const mec_event& event)
    : type(event.type), status(event.status), code(event.code), chl_id(event.chl_id), json(mec_event_2_json(event)) {}

// Parses the text anew on each call. The path is split at slashes only, so a dot belongs to a
// name: "event/params/seg/seg.url" takes four steps. An empty result does not tell a missing
// member from an empty one.
std::string page_event::data(std::string_view path) const {
    const json_ptr root = json_decode(json);
    const json_node* node = json_get_child(root.get(), "data");
    for (const std::string_view name : split(path, "/")) node = json_get_child(node, name);
    return node ? node->value : std::string();
}

recorded_pack::recorded_pack(const mec_pack& pack)
    : chl_id(pack.chl_id),
      major(pack.format.major),
      sub(pack.format.sub),
      format(pack.format),
      sps(to_vector(pack.format.sps)),
      pps(to_vector(pack.format.pps)),
      config(to_vector(pack.format.config)),
      time_stamp(pack.time_stamp),
      counter(pack.counter),
      wall_time(pack.wall_time),
      key(pack.flags[0] & mec_key_frame),
      data(to_vector(pack.data)),
      thread(std::this_thread::get_id()) {
    // The initializers above have already copied what these views point to. They are cleared
    // because the record outlives the pack; numbers such as the width and the planes stay.
    format.major = format.sub = {};
    format.sps = format.pps = format.config = {};
}

test_engine::test_engine(engine_options options) {
    mec_desc desc{.json = std::move(options.host)};
    // The event is recorded first, so a hook that calls `events` finds it there. The lock ends
    // before the hook runs, because `mutex_` is not recursive and such a call would otherwise
    // block forever.
    desc.on_event = [this, hook = std::move(options.on_event)](mec& engine, const mec_event& event) {
        {
            const std::lock_guard lock(mutex_);
            events_.emplace_back(event);
        }
        if (hook) hook(engine, event);
    };
    // `record` takes and releases the mutex itself, so this hook may read the records too.
    desc.on_pack = [this, hook = std::move(options.on_pack)](mec& engine, const mec_pack& pack) {
        record(pack);
        if (hook) hook(engine, pack);
    };
    engine_ = mec_create(std::move(desc), options.page);
    if (!engine_) throw std::runtime_error("the engine did not start");
}

void test_engine::record(const mec_pack& pack) {
    const std::lock_guard lock(mutex_);
    // Video of channel 0 is the composed canvas. Only the newest is kept, which bounds the memory
    // that raw pictures take; sound of channel 0 joins the ordinary packs.
    if (pack.chl_id == 0 && pack.format.major == "video") {
        canvas_.emplace(pack);
        ++canvas_count_;
    } else {
        packs_.emplace_back(pack);
    }
}

int32_t test_engine::create(std::string_view request) {
    const int32_t id = mec_chl_create(*engine_, request);
    // Ids and error codes share one number: negative means failure.
    if (id < 0) throw std::runtime_error(format("mec_chl_create(%.*s) answered %d", JME_SV(request), id));
    return id;
}

int32_t test_engine::create(std::string_view sources, std::string_view destinations, std::string_view members) {
    // The comma is added only when there are further members: "keep: 1" yields `{src: [...], dst:
    // [...], keep: 1}`, and without members the object ends after `dst`.
    return create(format("{src: [%.*s], dst: [%.*s]%s%.*s}", JME_SV(sources), JME_SV(destinations),
                         members.empty() ? "" : ", ", JME_SV(members)));
}

void test_engine::destroy(int32_t chl_id) {
    const int result = mec_chl_destroy(*engine_, chl_id);
    if (result != 0) throw std::runtime_error(format("mec_chl_destroy(%d) answered %d", chl_id, result));
}

// Unlike `create` and `destroy`, this does not throw on a bad answer; the caller must look at
// `status`.
page_event test_engine::ctrl(int32_t chl_id, std::string_view method, std::string_view params) {
    return page_event(mec_ctrl(*engine_, chl_id, method, params));
}

int32_t test_engine::query(int32_t chl_id, std::string_view member) {
    const page_event answer = ctrl(chl_id, "query");
    // `member` is a path as in `data`, so nested members can be reached with slashes.
    const std::string value = answer.data(member);
    if (value.empty()) throw std::runtime_error("no " + std::string(member) + " in " + answer.json);
    // Text that does not begin with a number makes `stoi` throw `std::invalid_argument`, or
    // `std::out_of_range` when it is too large.
    return std::stoi(value);
}

std::vector<page_event> test_engine::events(std::string_view type, std::string_view code, int32_t chl_id) const {
    const std::lock_guard lock(mutex_);
    std::vector<page_event> found;
    std::ranges::copy_if(events_, std::back_inserter(found),
                         [&](const page_event& event) { return is_event(event, type, code, chl_id); });
    return found;
}

// `matches` runs while the mutex is held, so it must not call back into methods such as `events`
// or `packs`.
page_event test_engine::wait_for(std::string_view what, const std::function<bool(const page_event&)>& matches) const {
    std::optional<page_event> found;
    const auto has_come = [&] {
        const std::lock_guard lock(mutex_);
        // Each check searches from the oldest event, so one that came before the call counts as
        // well. The match is copied under the lock, since a later event may make the vector
        // reallocate.
        if (const auto match = std::ranges::find_if(events_, matches); match != events_.end()) found = *match;
        return found.has_value();
    };
    if (wait_until(has_come)) return *found;

    std::string complaint = "no event " + std::string(what) + " among:";
    // `events` locks for itself, which works because `has_come` has released the mutex by now. The
    // list may include events that arrived after the last check.
    for (const page_event& event : events()) complaint += '\n' + event.json;
    throw std::runtime_error(complaint);
}

page_event test_engine::wait_for_event(std::string_view type, std::string_view code, int32_t chl_id) const {
    return wait_for(format("%.*s/%.*s", JME_SV(type), JME_SV(code)),
                    [&](const page_event& event) { return is_event(event, type, code, chl_id); });
}

page_event test_engine::wait_for_notice(std::string_view control, int32_t chl_id) const {
    return wait_for(control, [&](const page_event& event) {
        // The cheap comparison comes first, so JSON is parsed only for "notify" events with the
        // code "ctrl".
        return is_event(event, "notify", "ctrl", chl_id) && event.data("event/sub") == control;
    });
}

// There are no wildcards here: channel 0 means channel 0, and `major` must match exactly. Asking
// for its "video" finds nothing, as `record` sends that to the canvas.
std::vector<recorded_pack> test_engine::packs(int32_t chl_id, std::string_view major) const {
    const std::lock_guard lock(mutex_);
    std::vector<recorded_pack> found;
    std::ranges::copy_if(packs_, std::back_inserter(found),
                         [&](const recorded_pack& pack) { return pack.chl_id == chl_id && pack.major == major; });
    return found;
}

std::vector<recorded_pack> test_engine::wait_for_packs(int32_t chl_id, std::string_view major, size_t count) const {
    // Counts without copying, so repeated checks stay cheap however much data the packs hold. The
    // stated return type turns the signed result of `count_if` into the `size_t` that the
    // comparison and `%zu` need.
    const auto so_far = [&]() -> size_t {
        const std::lock_guard lock(mutex_);
        return std::ranges::count_if(
            packs_, [&](const recorded_pack& pack) { return pack.chl_id == chl_id && pack.major == major; });
    };
    if (!wait_until([&] { return so_far() >= count; })) {
        throw std::runtime_error(
            format("channel %d gave %zu of %zu %.*s packs", chl_id, so_far(), count, JME_SV(major)));
    }
    // Takes the lock again, so the result may hold more than `count` packs if others arrived in
    // between.
    return packs(chl_id, major);
}

// Returns a copy of the whole picture, or nothing before the first canvas.
std::optional<recorded_pack> test_engine::canvas() const {
    const std::lock_guard lock(mutex_);
    return canvas_;
}

size_t test_engine::canvas_count() const {
    const std::lock_guard lock(mutex_);
    return canvas_count_;
}

void test_engine::save_h264(int32_t chl_id, const std::string& name) const {
    h264_stream stream;
    for (recorded_pack& pack : packs(chl_id, "video")) {
        // The first non-empty parameter sets stand for the whole stream; later ones are ignored.
        if (stream.sps.empty()) stream.sps = pack.sps;
        if (stream.pps.empty()) stream.pps = pack.pps;
        // `packs` returned copies, so moving the data out leaves the records intact for later
        // calls.
        stream.pictures.push_back({std::move(pack.data), pack.key});
    }
    write_h264(name, stream);
}

void test_engine::save_aac(int32_t chl_id, const std::string& name) const {
    std::string frames;
    // Plain joining gives a playable file as long as each pack carries its own ADTS header.
    for (const recorded_pack& pack : packs(chl_id, "audio")) frames += text_of(pack.data);
    write_file(name, frames);
}

}  // namespace jme::test
