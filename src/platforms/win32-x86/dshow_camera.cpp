// Running a capture filter into our sink, and finding the machine's video input devices.
#include <condition_variable>
#include <optional>

#include "dshow_camera.h"
#include "jcore/sys/jthread.h"
#include "jcore/text/string_ex.h"

namespace jme::os {
namespace {

using std::chrono::milliseconds;

enum start_result { started = 0, no_graph = -2, no_sink = -3, not_added = -4, not_connected = -5, not_running = -6 };

/// Reports, once for each silence, a camera that has delivered nothing for a while.
class silence_watch {
public:
    silence_watch(milliseconds limit, std::function<void()> report)
        : limit_(limit), report_(std::move(report)), thread_(jthread_create([this] { run(); })) {}

    ~silence_watch() {
        {
            const std::scoped_lock held(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }

    void frame() {
        const std::scoped_lock held(mutex_);
        ++frames_;
        if (silent_) woken_.notify_all();
    }

private:
    void run() {
        std::unique_lock held(mutex_);
        while (!stopping_) {
            const uint64_t seen = frames_;
            const auto moved = [&] { return stopping_ || frames_ != seen; };
            if (woken_.wait_for(held, limit_, moved)) continue;
            silent_ = true;
            held.unlock();
            report_();
            held.lock();
            woken_.wait(held, moved);
            silent_ = false;
        }
    }

    const milliseconds limit_;
    const std::function<void()> report_;
    std::mutex mutex_;
    std::condition_variable woken_;
    uint64_t frames_ = 0;
    bool silent_ = false;
    bool stopping_ = false;
    jthread thread_;
};

/// Reports, once, the graph's EC_DEVICE_LOST: the capture filter's device has been unplugged, or has failed.
class loss_watch {
public:
    loss_watch(com_ptr<IMediaEventEx> events, HANDLE ready, std::function<void()> report)
        : events_(std::move(events)),
          ready_(ready),
          stopping_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          report_(std::move(report)),
          thread_(stopping_ ? jthread_create([this] { run(); }) : jthread()) {}

    ~loss_watch() {
        if (stopping_) SetEvent(stopping_);
        thread_.join();
        if (stopping_) CloseHandle(stopping_);
    }

    explicit operator bool() const { return static_cast<bool>(thread_); }

private:
    void run() {
        com_enter();
        const HANDLE waited[] = {stopping_, ready_};
        while (WaitForMultipleObjects(static_cast<DWORD>(std::size(waited)), waited, FALSE, INFINITE) ==
               WAIT_OBJECT_0 + 1) {
            long code = 0;
            LONG_PTR first = 0, second = 0;
            while (events_->GetEvent(&code, &first, &second, 0) == S_OK) {
                // A second parameter of 1 says that the device is back, which a running graph cannot use.
                const bool lost = code == EC_DEVICE_LOST && second == 0;
                events_->FreeEventParams(code, first, second);
                if (lost) return report_();
            }
        }
    }

    const com_ptr<IMediaEventEx> events_;
    const HANDLE ready_;  ///< the graph's, which it closes
    const HANDLE stopping_;
    const std::function<void()> report_;
    jthread thread_;
};

/// One run of a camera: the graph, from its creation to its release.
class capture {
public:
    capture(IBaseFilter& device, camera_listener listener, milliseconds silence_limit)
        : device_(&device), listener_(std::move(listener)), silence_limit_(silence_limit) {}

    ~capture() {
        // Nothing reaches the listener once the sink has let go, whatever the device then does.
        if (sink_) sink_->detach();
        watch_.reset();
        loss_.reset();
        if (control_) control_->Stop();
        if (graph_) {
            if (sink_) graph_->RemoveFilter(sink_.get());
            graph_->RemoveFilter(device_.get());
        }
    }

    start_result start(const dshow_mode& mode, std::string& error) {
        const auto fail = [&](start_result result, std::string why) {
            error = std::move(why);
            return result;
        };
        HRESULT result =
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph_.put_void());
        if (FAILED(result)) return fail(no_graph, failure_of("create IGraphBuilder", result));

        sink_ = com_ptr<CCamFilter>::adopt(new (std::nothrow) CCamFilter(mode.type));
        if (!sink_ || sink_->wanted().empty()) return fail(no_sink, "new CCamFilter");

        const HRESULT added_device = graph_->AddFilter(device_.get(), L"capture");
        const HRESULT added_sink = FAILED(added_device) ? E_ABORT : graph_->AddFilter(sink_.get(), L"");
        if (FAILED(added_device) || FAILED(added_sink)) {
            return fail(not_added, format("new AddFilter with hr-icap[0x%08x] hr-cam[0x%08x]",
                                          static_cast<unsigned>(added_device), static_cast<unsigned>(added_sink)));
        }

        result = graph_->ConnectDirect(mode.pin.get(), sink_->GetPin(0), &mode.type.get());
        if (FAILED(result)) return fail(not_connected, failure_of("ConnectDirect", result));

        result = watch_loss();
        if (FAILED(result)) return fail(not_running, failure_of("watch IMediaEventEx", result));
        watch_.emplace(silence_limit_, [this] { report("the device delivers no frames", false); });
        sink_->attach([this](std::span<const uint8_t> frame) {
            watch_->frame();
            listener_.on_frame(frame, 0);
        });
        control_ = graph_.query<IMediaControl>(IID_IMediaControl);
        if (!control_) return fail(not_running, failure_of("get IMediaControl", E_NOINTERFACE));
        result = control_->Run();
        if (FAILED(result)) return fail(not_running, failure_of("Run", result));
        return started;
    }

private:
    HRESULT watch_loss() {
        com_ptr<IMediaEventEx> events = graph_.query<IMediaEventEx>(IID_IMediaEventEx);
        if (!events) return E_NOINTERFACE;
        OAEVENT ready = 0;
        if (const HRESULT result = events->GetEventHandle(&ready); FAILED(result)) return result;
        loss_.emplace(std::move(events), reinterpret_cast<HANDLE>(ready),
                      [this] { report("the device is gone", true); });
        return *loss_ ? S_OK : E_OUTOFMEMORY;
    }

    /// The two watches' threads take turns, and nothing follows a failure for good.
    void report(std::string_view reason, bool for_good) {
        const std::scoped_lock held(reporting_);
        if (gone_) return;
        gone_ = for_good;
        listener_.on_failure(reason, for_good);
    }

    const com_ptr<IBaseFilter> device_;
    const camera_listener listener_;
    const milliseconds silence_limit_;
    com_ptr<IGraphBuilder> graph_;
    com_ptr<CCamFilter> sink_;
    com_ptr<IMediaControl> control_;
    std::mutex reporting_;
    bool gone_ = false;
    std::optional<loss_watch> loss_;
    std::optional<silence_watch> watch_;
};

class dshow_device final : public camera {
public:
    dshow_device(com_ptr<IBaseFilter> capture, std::string name, milliseconds silence_limit)
        : device_(std::move(capture)),
          name_(std::move(name)),
          modes_(dshow_list_modes(*device_.get())),
          silence_limit_(silence_limit) {}

    ~dshow_device() override { stop(); }

    std::string name() const override { return name_; }

    std::vector<camera_mode> modes() const override {
        std::vector<camera_mode> portable;
        for (const dshow_mode& mode : modes_) portable.push_back(mode.portable);
        return portable;
    }

    int start(size_t mode, camera_listener listener, std::string& error) override {
        stop();
        if (mode >= modes_.size()) {
            error = format("an unknown mode %zu of %zu", mode, modes_.size());
            return not_connected;
        }
        com_enter();
        capture_.emplace(*device_.get(), std::move(listener), silence_limit_);
        const start_result result = capture_->start(modes_[mode], error);
        if (result != started) stop();
        return result;
    }

    void stop() override { capture_.reset(); }

private:
    const com_ptr<IBaseFilter> device_;
    const std::string name_;
    const std::vector<dshow_mode> modes_;
    const milliseconds silence_limit_;
    std::optional<capture> capture_;
};

com_ptr<IEnumMoniker> video_inputs(std::string& step) {
    com_enter();
    return devices_of(CLSID_VideoInputDeviceCategory, step);
}

class driver final : public camera_driver {
public:
    explicit driver(milliseconds silence_limit) : silence_limit_(silence_limit) {}

    size_t count() override {
        std::string step;
        const com_ptr<IEnumMoniker> monikers = video_inputs(step);
        size_t found = 0;
        for (com_ptr<IMoniker> moniker; monikers && monikers->Next(1, moniker.put(), nullptr) == S_OK;) ++found;
        return found;
    }

    std::unique_ptr<camera> open(size_t index, std::string& error) override {
        const com_ptr<IEnumMoniker> monikers = video_inputs(error);
        if (!monikers) return nullptr;
        HRESULT result = index == 0 ? S_OK : monikers->Skip(static_cast<ULONG>(index));
        if (result != S_OK) {
            error = failure_of("Skip", result);
            return nullptr;
        }
        com_ptr<IMoniker> moniker;
        result = monikers->Next(1, moniker.put(), nullptr);
        if (result != S_OK || !moniker) {
            error = failure_of("Next to Open-Moniker", result);
            return nullptr;
        }
        const std::optional<std::string> name = friendly_name(*moniker.get(), error);
        if (!name) return nullptr;

        com_ptr<IBaseFilter> capture;
        result = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, capture.put_void());
        if (FAILED(result)) {
            error = failure_of("BindToObject(Cap-Filer)", result);
            return nullptr;
        }
        return dshow_camera(std::move(capture), *name, silence_limit_);
    }

private:
    const milliseconds silence_limit_;
};

}  // namespace

std::unique_ptr<camera> dshow_camera(com_ptr<IBaseFilter> capture, std::string name, milliseconds silence_limit) {
    com_enter();
    return std::make_unique<dshow_device>(std::move(capture), std::move(name), silence_limit);
}

std::shared_ptr<camera_driver> dshow_driver(milliseconds silence_limit) {
    return std::make_shared<driver>(silence_limit);
}

std::shared_ptr<camera_driver> system_camera_driver() {
    // Some cameras take seconds to find their exposure.
    return dshow_driver(std::chrono::seconds(5));
}

}  // namespace jme::os
