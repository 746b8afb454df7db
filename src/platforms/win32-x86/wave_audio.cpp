// Sound through winmm's wave devices: 16-bit mono buffers lent to the device, which returns each one through a callback
// on its own thread.
#include "platforms/api/audio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "wave_audio.h"

namespace jme::os {
namespace {

using namespace std::chrono_literals;

/// A reset returns every buffer at once; this only covers the time that their callbacks take.
constexpr auto return_patience = 2s;

/// The callbacks of 20 ms buffers and the waits of their users are only timely with a finer system timer.
class timer_period {
public:
    // Asks for 1 ms, or the finest period on offer if that is coarser. period_ stays 0 when
    // nothing was granted, which tells the destructor to skip its call.
    timer_period() {
        if (TIMECAPS caps; timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR) {
            period_ = std::clamp(1U, caps.wPeriodMin, caps.wPeriodMax);
            if (timeBeginPeriod(period_) != TIMERR_NOERROR) period_ = 0;
        }
    }
    timer_period(const timer_period&) = delete;
    timer_period& operator=(const timer_period&) = delete;
    ~timer_period() {
        // Windows wants each timeBeginPeriod matched by a timeEndPeriod with the same value.
        if (period_ != 0) timeEndPeriod(period_);
    }

private:
    UINT period_ = 0;
};

/// winmm's twin sets of calls for the two directions, so that the stream is written once.
struct wave_in {
    using device = HWAVEIN;
    // The message that hands a buffer back. A reset causes it too, even for buffers that were not
    // filled.
    static constexpr UINT done = WIM_DATA;
    static UINT count() { return waveInGetNumDevs(); }
    static MMRESULT open(device* opened, UINT index, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR self) {
        return waveInOpen(opened, index, format, callback, self, CALLBACK_FUNCTION);
    }
    static MMRESULT prepare(device wave, WAVEHDR* header) { return waveInPrepareHeader(wave, header, sizeof *header); }
    static MMRESULT unprepare(device wave, WAVEHDR* header) {
        return waveInUnprepareHeader(wave, header, sizeof *header);
    }
    static MMRESULT submit(device wave, WAVEHDR* header) { return waveInAddBuffer(wave, header, sizeof *header); }
    static MMRESULT reset(device wave) { return waveInReset(wave); }
    static MMRESULT close(device wave) { return waveInClose(wave); }
    static std::string error_text(MMRESULT error) {
        wchar_t text[MAXERRORLENGTH] = {};
        waveInGetErrorTextW(error, text, MAXERRORLENGTH);
        return from_wide(text);
    }
};

struct wave_out {
    using device = HWAVEOUT;
    static constexpr UINT done = WOM_DONE;
    static UINT count() { return waveOutGetNumDevs(); }
    static MMRESULT open(device* opened, UINT index, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR self) {
        // WAVE_ALLOWSYNC also admits synchronous drivers, which could not be opened without it.
        return waveOutOpen(opened, index, format, callback, self, CALLBACK_FUNCTION | WAVE_ALLOWSYNC);
    }
    static MMRESULT prepare(device wave, WAVEHDR* header) { return waveOutPrepareHeader(wave, header, sizeof *header); }
    static MMRESULT unprepare(device wave, WAVEHDR* header) {
        return waveOutUnprepareHeader(wave, header, sizeof *header);
    }
    static MMRESULT submit(device wave, WAVEHDR* header) { return waveOutWrite(wave, header, sizeof *header); }
    static MMRESULT reset(device wave) { return waveOutReset(wave); }
    static MMRESULT close(device wave) { return waveOutClose(wave); }
    static std::string error_text(MMRESULT error) {
        wchar_t text[MAXERRORLENGTH] = {};
        waveOutGetErrorTextW(error, text, MAXERRORLENGTH);
        return from_wide(text);
    }
};

// Lends the request's buffers to one device. Each buffer has a header at the same index, which
// open prepares, submit hands over and on_message gets back. lent_ counts the buffers that are
// out, so that the destructor knows when the device has finished with the memory.
template <class wave>
class wave_stream final : public audio_stream {
public:
    // The size is read from request_, because the parameter has been moved from by then. So
    // request_ must stay declared before headers_.
    explicit wave_stream(audio_request request) : request_(std::move(request)), headers_(request_.buffers.size()) {}

    ~wave_stream() override {
        if (!device_) return;
        // Resetting first returns the buffers even from a device that has stalled or gone.
        wave::reset(device_);
        {
            // The wait releases the mutex, which the callbacks need to count their buffers back.
            std::unique_lock held(mutex_);
            returned_.wait_for(held, return_patience, [&] { return lent_ == 0; });
        }
        // open may have stopped halfway, so only headers that were prepared are undone. This has
        // to come before the device is closed.
        for (WAVEHDR& header : headers_) {
            if (header.dwFlags & WHDR_PREPARED) wave::unprepare(device_, &header);
        }
        wave::close(device_);
    }

    // After a failure the stream may be half set up. The caller then discards it, and the
    // destructor releases what open had achieved.
    bool open(std::string& error) {
        // Indexes start at 0, so with two devices an index of 2 gives "dev-index overflow[2]".
        if (request_.device >= wave::count()) {
            error = "dev-index overflow[" + std::to_string(request_.device) + ']';
            return false;
        }
        // A sample has two bytes, so 16000 Hz makes 32000 bytes a second in blocks of 2.
        const WAVEFORMATEX format{.wFormatTag = WAVE_FORMAT_PCM,
                                  .nChannels = 1,
                                  .nSamplesPerSec = request_.sample_rate,
                                  .nAvgBytesPerSec = request_.sample_rate * DWORD{sizeof(int16_t)},
                                  .nBlockAlign = sizeof(int16_t),
                                  .wBitsPerSample = 16};
        const auto callback = reinterpret_cast<DWORD_PTR>(&on_message);
        if (const MMRESULT failed =
                wave::open(&device_, request_.device, &format, callback, reinterpret_cast<DWORD_PTR>(this))) {
            // Leaves the destructor nothing to reset or close.
            device_ = nullptr;
            error = "open: " + wave::error_text(failed);
            return false;
        }
        for (size_t index = 0; index < headers_.size(); ++index) {
            const std::span<int16_t> buffer = request_.buffers[index];
            // dwUser carries the index through winmm, so that the callback can name the buffer.
            // The device works on the header itself, so headers_ must not be resized from here on.
            headers_[index] = {.lpData = reinterpret_cast<LPSTR>(buffer.data()),
                               .dwBufferLength = static_cast<DWORD>(buffer.size_bytes()),
                               .dwUser = index};
            if (const MMRESULT failed = wave::prepare(device_, &headers_[index])) {
                error = "prepare: " + wave::error_text(failed);
                return false;
            }
        }
        return true;
    }

    int start() override {
        // Recording waits for this call, whereas an output device plays as soon as it is given a
        // buffer.
        if constexpr (std::is_same_v<wave, wave_in>) return static_cast<int>(waveInStart(device_));
        return 0;
    }

    // Returns 0 or winmm's error code; at() throws for an index out of range. A buffer must not be
    // submitted again until on_done has named it.
    int submit(size_t buffer) override {
        WAVEHDR& header = headers_.at(buffer);
        {
            const std::scoped_lock held(mutex_);
            // Counted before the device call, since the callback may come before that returns and
            // would take lent_ below 0. The lock is not held during the call, because the callback
            // needs it on another thread.
            ++lent_;
        }
        // Clears the done mark of the previous round but keeps that of the preparation, without
        // which winmm refuses the buffer.
        header.dwFlags &= WHDR_PREPARED;
        header.dwBytesRecorded = 0;
        const MMRESULT failed = wave::submit(device_, &header);
        // A refused buffer gets no callback, so it is counted back here.
        if (failed) give_back();
        return static_cast<int>(failed);
    }

    int get_volume(uint32_t& volume) override {
        if constexpr (std::is_same_v<wave, wave_in>) {
            return get_input_volume(device_, volume);
        } else {
            DWORD value = 0;
            if (waveOutGetVolume(device_, &value) != MMSYSERR_NOERROR) return -2;
            volume = value;
            return 0;
        }
    }

    int set_volume(uint32_t volume) override {
        if constexpr (std::is_same_v<wave, wave_in>) {
            return set_input_volume(device_, volume);
        } else {
            return waveOutSetVolume(device_, volume) == MMSYSERR_NOERROR ? 0 : -1;
        }
    }

private:
    /// On winmm's thread, which must not call the device from here.
    static void CALLBACK on_message(typename wave::device, UINT message, DWORD_PTR self, DWORD_PTR header, DWORD_PTR) {
        // winmm also reports the opening and closing of the device here, and those messages carry
        // no buffer.
        if (message != wave::done) return;
        auto& stream = *reinterpret_cast<wave_stream*>(self);
        // The user is told before the count drops: once lent_ is 0, the destructor may go on and
        // destroy request_ with its on_done.
        stream.request_.on_done(reinterpret_cast<const WAVEHDR*>(header)->dwUser);
        stream.give_back();
    }

    void give_back() {
        const std::scoped_lock held(mutex_);
        // Notified under the lock, so that the destructor cannot wake and destroy the condition
        // variable while it is still in use here.
        if (--lent_ == 0) returned_.notify_all();
    }

    // Declared first and so destroyed last: the finer timer outlasts the device and the wait for
    // its buffers.
    timer_period timer_;
    audio_request request_;
    std::vector<WAVEHDR> headers_;
    typename wave::device device_ = nullptr;

    std::mutex mutex_;
    std::condition_variable returned_;
    size_t lent_ = 0;
};

std::vector<std::string> output_names() {
    std::vector<std::string> names;
    for (UINT index = 0, count = waveOutGetNumDevs(); index < count; ++index) {
        if (WAVEOUTCAPSW caps; waveOutGetDevCapsW(index, &caps, sizeof caps) == MMSYSERR_NOERROR) {
            names.push_back(from_wide(caps.szPname));
        }
    }
    return names;
}

template <class wave>
std::unique_ptr<audio_stream> open_stream(audio_request request, std::string& error) {
    auto stream = std::make_unique<wave_stream<wave>>(std::move(request));
    // If opening fails, the stream is destroyed on return, which also closes a device that had
    // been opened; error names the step.
    if (stream->open(error)) return stream;
    return nullptr;
}

// Picks the direction at run time, while wave_stream is compiled separately for each one.
class wave_driver final : public audio_driver {
public:
    explicit wave_driver(audio_direction direction) : captures_(direction == audio_direction::capture) {}

    std::vector<std::string> names() override { return captures_ ? audio_input_names() : output_names(); }

    std::unique_ptr<audio_stream> open(audio_request request, std::string& error) override {
        return captures_ ? open_stream<wave_in>(std::move(request), error)
                         : open_stream<wave_out>(std::move(request), error);
    }

private:
    bool captures_;
};

}  // namespace

std::shared_ptr<audio_driver> system_audio_driver(audio_direction direction) {
    return std::make_shared<wave_driver>(direction);
}

}  // namespace jme::os
