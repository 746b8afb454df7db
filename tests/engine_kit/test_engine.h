// An engine that records what it tells its user. Any thread may use it. A failure throws, which fails the test.
//
//     test_engine engine;
//     const coded_clip clip({.seconds = 1});
//     const int32_t id = engine.create(coded_source, coded_destination);
//     feed(*engine, id, clip);
//     engine.save_h264(id, scratch / "got.h264");
//     EXPECT_EQ(picture_hashes(scratch / "got.h264"), picture_hashes(clip.h264_file()));
//
// The engines of a process share one set of servers, made from the host settings of the first. Two channels with the
// same "name" are joined directly, across engines too when their pages share an origin: give a name only to the one
// that serves.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jmec/mec.h"

namespace jme::test {

/// Elements for "src" and "dst".
inline constexpr std::string_view coded_source = R"({url: "data://", type: "video/h264,audio/aac"})";
inline constexpr std::string_view coded_destination = coded_source;
inline constexpr std::string_view raw_source = R"({url: "data://", cam: {width: 320, height: 180, fps: 60}})";
inline constexpr std::string_view raw_destination = R"({url: "data://"})";

/// The element that has nothing but this URL.
std::string stream_of(std::string_view url);

struct page_event {
    explicit page_event(const mec_event& event);

    /// The text of the scalar at `path` below "data", or empty: `data("event/params/seg/seg.url")`.
    std::string data(std::string_view path) const;

    std::string type;
    int32_t status;
    std::string code;
    int32_t chl_id;
    std::string json;  ///< as the page gets it
};

struct recorded_pack {
    explicit recorded_pack(const mec_pack& pack);

    int32_t chl_id;
    std::string major, sub;
    mec_format format;  ///< its numbers only: what it viewed is in the members here
    byte_vector sps, pps, config;
    uint32_t time_stamp, counter;
    int64_t wall_time;
    bool key;
    byte_vector data;
    std::thread::id thread;  ///< that of the callback
};

struct engine_options {
    std::string host = R"({canvas: {type: "yuv/420p"}})";
    std::string page = "{}";

    /// Run inside the engine's callbacks, after the recording.
    std::function<void(mec&, const mec_event&)> on_event;
    std::function<void(mec&, const mec_pack&)> on_pack;
};

class test_engine {
public:
    explicit test_engine(engine_options options = {});

    mec& operator*() const { return *engine_; }

    /// The id of a new channel, from a whole request or from its elements and further members such as "keep: 1".
    int32_t create(std::string_view request);
    int32_t create(std::string_view sources, std::string_view destinations, std::string_view members = {});
    void destroy(int32_t chl_id);

    page_event ctrl(int32_t chl_id, std::string_view method, std::string_view params = {});

    /// One member of the answer to "query".
    int32_t query(int32_t chl_id, std::string_view member);

    /// The events so far, in order. An empty text and channel 0 match any.
    std::vector<page_event> events(std::string_view type = {}, std::string_view code = {}, int32_t chl_id = 0) const;

    /// The first such event, past or to come.
    page_event wait_for_event(std::string_view type, std::string_view code = {}, int32_t chl_id = 0) const;

    /// The first "notify" event of a plug-in's control such as "notify.whole.finished".
    page_event wait_for_notice(std::string_view control, int32_t chl_id = 0) const;

    /// The coded "video" or "audio" of a channel so far; with channel 0, the "audio" of the speaker.
    std::vector<recorded_pack> packs(int32_t chl_id, std::string_view major) const;

    /// The same, as soon as there are at least `count`.
    std::vector<recorded_pack> wait_for_packs(int32_t chl_id, std::string_view major, size_t count) const;

    /// The canvas last composed; earlier ones are only counted.
    std::optional<recorded_pack> canvas() const;
    size_t canvas_count() const;

    /// These write a channel's coded packs so far as a file for ffmpeg to judge.
    void save_h264(int32_t chl_id, const std::string& name) const;
    void save_aac(int32_t chl_id, const std::string& name) const;

private:
    void record(const mec_pack& pack);
    page_event wait_for(std::string_view what, const std::function<bool(const page_event&)>& matches) const;

    mutable std::mutex mutex_;
    std::vector<page_event> events_;
    std::vector<recorded_pack> packs_;
    std::optional<recorded_pack> canvas_;
    size_t canvas_count_ = 0;
    mec_handle engine_;  // last, so that its callbacks have ended before the records go
};

}  // namespace jme::test
