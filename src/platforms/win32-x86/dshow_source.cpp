// A source filter that generates numbered frames, standing in for a device's capture filter.
#include "dshow_source.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "dshow_camera.h"
#include "jcore/sys/jthread.h"

namespace jme::os {
namespace {

// {0B7F4D2E-91A6-4C35-8E0F-5A2D6C1B9E47}
constexpr CLSID source_id = {0x0b7f4d2e, 0x91a6, 0x4c35, {0x8e, 0x0f, 0x5a, 0x2d, 0x6c, 0x1b, 0x9e, 0x47}};
constexpr wchar_t pin_name[] = L"Capture";

struct subtype_record {
    GUID guid;
    WORD bits;
    DWORD compression;
};

subtype_record record_of(source_subtype subtype) {
    const auto fourcc = [](char a, char b, char c, char d) {
        const GUID guid = fourcc_subtype(a, b, c, d);
        return subtype_record{guid, 16, guid.Data1};
    };
    switch (subtype) {
        case source_subtype::rgb24: return {MEDIASUBTYPE_RGB24, 24, BI_RGB};
        case source_subtype::rgb32: return {MEDIASUBTYPE_RGB32, 32, BI_RGB};
        case source_subtype::i420: return {fourcc_subtype('I', '4', '2', '0'), 12, MAKEFOURCC('I', '4', '2', '0')};
        case source_subtype::iyuv: return {MEDIASUBTYPE_IYUV, 12, MAKEFOURCC('I', 'Y', 'U', 'V')};
        case source_subtype::yv12: return {MEDIASUBTYPE_YV12, 12, MAKEFOURCC('Y', 'V', '1', '2')};
        case source_subtype::yuy2: return fourcc('Y', 'U', 'Y', '2');
        case source_subtype::uyvy: return fourcc('U', 'Y', 'V', 'Y');
        case source_subtype::yvyu: return fourcc('Y', 'V', 'Y', 'U');
        case source_subtype::mjpg: return {MEDIASUBTYPE_MJPG, 24, MAKEFOURCC('M', 'J', 'P', 'G')};
    }
    return {};
}

media_type type_of(const source_format& format) {
    const subtype_record record = record_of(format.subtype);
    const BITMAPINFOHEADER bitmap{.biSize = sizeof(BITMAPINFOHEADER),
                                  .biWidth = format.width,
                                  .biHeight = format.height,
                                  .biPlanes = 1,
                                  .biBitCount = record.bits,
                                  .biCompression = record.compression,
                                  .biSizeImage = source_frame_size(format)};
    VIDEOINFOHEADER info{};
    VIDEOINFOHEADER2 info2{};
    info.AvgTimePerFrame = info2.AvgTimePerFrame = format.interval;
    info.bmiHeader = info2.bmiHeader = bitmap;

    AM_MEDIA_TYPE type{.majortype = MEDIATYPE_Video,
                       .subtype = record.guid,
                       .bFixedSizeSamples = TRUE,
                       .lSampleSize = bitmap.biSizeImage};
    if (format.second_header) {
        type.formattype = FORMAT_VideoInfo2;
        type.cbFormat = sizeof info2;
        type.pbFormat = reinterpret_cast<BYTE*>(&info2);
    } else {
        type.formattype = FORMAT_VideoInfo;
        type.cbFormat = sizeof info;
        type.pbFormat = reinterpret_cast<BYTE*>(&info);
    }
    return media_type(type);
}

class source_filter;

/// The filter's one output pin. It lends its count from the filter and connects under the filter's lock.
class source_pin final : public IPin {
public:
    source_pin(source_filter& filter, const std::vector<source_format>& formats);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (!object) return E_POINTER;
        *object = id == IID_IUnknown || id == IID_IPin ? static_cast<IPin*>(this) : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Connect(IPin* receiver, const AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE Disconnect() override;

    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override {
        return tell_direction(direction, PINDIR_OUTPUT);
    }
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override { return tell_pin_id(id, pin_name); }
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override {
        return type && offered(*type) ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override {
        if (!types) return E_POINTER;
        *types = new (std::nothrow) media_type_enumerator(types_);
        return *types ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    /// What the streaming thread needs, taken under the filter's lock; null while unconnected.
    struct link {
        com_ptr<IMemInputPin> input;
        com_ptr<IMemAllocator> allocator;
        uint32_t frame_size = 0;
    };
    link current() const { return {input_, allocator_, frame_size_}; }

private:
    /// The index of the offered format of `type`, or none.
    const source_format* offered(const AM_MEDIA_TYPE& type) const;

    source_filter& filter_;
    const std::vector<source_format>& formats_;
    const std::vector<media_type> types_;
    com_ptr<IPin> connected_;
    media_type type_;
    com_ptr<IMemInputPin> input_;
    com_ptr<IMemAllocator> allocator_;
    uint32_t frame_size_ = 0;
};

class source_filter final : public filter_base {
public:
    source_filter(std::vector<source_format> formats, std::chrono::milliseconds pace)
        : filter_base(source_id), formats_(std::move(formats)), pace_(pace), pin_(*this, formats_) {}

    ~source_filter() override { halt(); }

    int GetPinCount() override { return 1; }
    IPin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

    std::atomic<uint64_t> pushed = 0;
    std::atomic<bool> stalled = false;
    std::atomic<uint32_t> shortened = 0;

private:
    HRESULT on_change(FILTER_STATE from, FILTER_STATE to) override {
        if (to == State_Stopped) {
            halt();
        } else if (from == State_Stopped) {
            const source_pin::link link = pin_.current();
            if (!link.input) return VFW_E_NOT_CONNECTED;
            const HRESULT committed = link.allocator->Commit();
            if (FAILED(committed)) return committed;
            stopping_ = false;
            thread_ = jthread_create([this, link] { run(link); });
        }
        return S_OK;
    }

    /// A source that waits for a free sample is let go by the decommit.
    void halt() {
        {
            const std::scoped_lock held(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
        if (const source_pin::link link = pin_.current(); link.allocator) link.allocator->Decommit();
        thread_.join();
    }

    void run(const source_pin::link& link) {
        com_enter();
        for (uint64_t number = 0;;) {
            {
                std::unique_lock held(mutex_);
                if (woken_.wait_for(held, pace_, [&] { return stopping_; })) return;
            }
            if (stalled || state() != State_Running) continue;
            com_ptr<IMediaSample> sample;
            BYTE* data = nullptr;
            if (FAILED(link.allocator->GetBuffer(sample.put(), nullptr, nullptr, 0)) || !sample ||
                FAILED(sample->GetPointer(&data))) {
                continue;
            }
            const long size = std::min<long>(sample->GetSize(), link.frame_size);
            std::memset(data, static_cast<uint8_t>(number++), size);
            sample->SetActualDataLength(std::max<long>(0, size - static_cast<long>(shortened.load())));
            link.input->Receive(sample.get());
            ++pushed;
        }
    }

    const std::vector<source_format> formats_;
    const std::chrono::milliseconds pace_;
    source_pin pin_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
    jthread thread_;
};

source_pin::source_pin(source_filter& filter, const std::vector<source_format>& formats)
    : filter_(filter), formats_(formats), types_([&] {
          std::vector<media_type> types;
          for (const source_format& format : formats) types.push_back(type_of(format));
          return types;
      }()) {}

ULONG source_pin::AddRef() {
    return filter_.AddRef();
}

ULONG source_pin::Release() {
    return filter_.Release();
}

const source_format* source_pin::offered(const AM_MEDIA_TYPE& type) const {
    for (size_t i = 0; i < types_.size(); ++i) {
        if (types_[i].accepts(type)) return &formats_[i];
    }
    return nullptr;
}

HRESULT source_pin::Connect(IPin* receiver, const AM_MEDIA_TYPE* type) {
    if (!receiver) return E_POINTER;
    {
        const std::scoped_lock held(filter_.lock());
        if (connected_) return VFW_E_ALREADY_CONNECTED;
        if (filter_.state() != State_Stopped) return VFW_E_NOT_STOPPED;
    }
    const source_format* const format = type ? offered(*type) : formats_.empty() ? nullptr : &formats_.front();
    if (!format || format->refused) return VFW_E_TYPE_NOT_ACCEPTED;
    const size_t index = format - formats_.data();
    const media_type chosen = types_[format->swapped ? (index + 1) % types_.size() : index];

    HRESULT result = receiver->ReceiveConnection(this, &chosen.get());
    if (FAILED(result)) return result;
    com_ptr<IMemInputPin> input = com_ptr(receiver).query<IMemInputPin>(IID_IMemInputPin);
    com_ptr<IMemAllocator> allocator;
    result = input ? S_OK : E_NOINTERFACE;
    if (SUCCEEDED(result) && FAILED(input->GetAllocator(allocator.put()))) {
        result = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                  allocator.put_void());
    }
    ALLOCATOR_PROPERTIES wanted{.cBuffers = 2, .cbBuffer = static_cast<long>(source_frame_size(*format)), .cbAlign = 1};
    ALLOCATOR_PROPERTIES given{};
    if (SUCCEEDED(result)) result = allocator->SetProperties(&wanted, &given);
    if (SUCCEEDED(result)) result = input->NotifyAllocator(allocator.get(), FALSE);
    if (FAILED(result)) {
        receiver->Disconnect();
        return result;
    }
    const std::scoped_lock held(filter_.lock());
    connected_ = receiver;
    type_ = chosen;
    input_ = std::move(input);
    allocator_ = std::move(allocator);
    frame_size_ = source_frame_size(*format);
    return S_OK;
}

HRESULT source_pin::Disconnect() {
    const std::scoped_lock held(filter_.lock());
    if (filter_.state() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!connected_) return S_FALSE;
    connected_ = nullptr;
    input_ = nullptr;
    allocator_ = nullptr;
    type_.clear();
    return S_OK;
}

HRESULT source_pin::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    const std::scoped_lock held(filter_.lock());
    *pin = com_ptr(connected_).detach();
    return *pin ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT source_pin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    if (!type) return E_POINTER;
    const std::scoped_lock held(filter_.lock());
    *type = {};
    if (!connected_) return VFW_E_NOT_CONNECTED;
    type_.copy_to(*type);
    return S_OK;
}

HRESULT source_pin::QueryPinInfo(PIN_INFO* info) {
    return describe_pin(info, filter_, PINDIR_OUTPUT, pin_name);
}

class test_source final : public dshow_source {
public:
    test_source(std::vector<source_format> formats, std::chrono::milliseconds pace)
        : filter_(com_ptr<source_filter>::adopt(new source_filter(std::move(formats), pace))) {}

    uint64_t pushed() const override { return filter_->pushed; }
    void stall(bool stalled) override { filter_->stalled = stalled; }
    void shorten(uint32_t bytes) override { filter_->shortened = bytes; }
    bool unplug() override {
        filter_->stalled = true;
        IUnknown* const self = static_cast<IBaseFilter*>(filter_.get());
        return SUCCEEDED(filter_->notify(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(self), 0));
    }

    std::unique_ptr<os::camera> camera(std::chrono::milliseconds silence_limit) override {
        return dshow_camera(com_ptr<IBaseFilter>(filter_.get()), "test source", silence_limit);
    }

private:
    const com_ptr<source_filter> filter_;
};

}  // namespace

uint32_t source_frame_size(const source_format& format) {
    const uint32_t width = static_cast<uint32_t>(std::abs(format.width));
    const uint32_t height = static_cast<uint32_t>(std::abs(format.height));
    switch (format.subtype) {
        case source_subtype::rgb24: return (3 * width + 3) / 4 * 4 * height;
        case source_subtype::rgb32: return 4 * width * height;
        case source_subtype::i420:
        case source_subtype::iyuv:
        case source_subtype::yv12: return width * height * 3 / 2;
        case source_subtype::mjpg: return width * height / 4;
        default: return 2 * width * height;
    }
}

std::shared_ptr<dshow_source> dshow_source_create(std::vector<source_format> formats, std::chrono::milliseconds pace) {
    com_enter();
    return std::make_shared<test_source>(std::move(formats), pace);
}

}  // namespace jme::os
