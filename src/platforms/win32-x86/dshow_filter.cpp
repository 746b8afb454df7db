// The sink filter of a camera's graph and its one input pin.
#include "dshow_camera.h"

namespace jme::os {

// {6A3C5E12-40D1-4F8B-9C27-1D5B7E90A3F4}
constexpr CLSID cam_filter_id = {0x6a3c5e12, 0x40d1, 0x4f8b, {0x9c, 0x27, 0x1d, 0x5b, 0x7e, 0x90, 0xa3, 0xf4}};
constexpr wchar_t pin_name[] = L"CamIputPin";

/// Lends its reference count from the filter, which owns it. Connections change under the filter's lock; Receive runs
/// on the upstream filter's streaming thread.
class CCamIputPin final : public IPin, public IMemInputPin {
public:
    explicit CCamIputPin(CCamFilter& filter) : filter_(filter) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (!object) return E_POINTER;
        if (id == IID_IUnknown || id == IID_IPin) {
            *object = static_cast<IPin*>(this);
        } else if (id == IID_IMemInputPin) {
            *object = static_cast<IMemInputPin*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return filter_.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return filter_.Release(); }

    /// Only output pins connect; an input pin waits to be connected.
    HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }

    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override {
        if (!connector || !type) return E_POINTER;
        PIN_DIRECTION direction{};
        if (FAILED(connector->QueryDirection(&direction)) || direction != PINDIR_OUTPUT) {
            return VFW_E_INVALID_DIRECTION;
        }
        const std::scoped_lock held(filter_.lock());
        if (connected_) return VFW_E_ALREADY_CONNECTED;
        if (filter_.state() != State_Stopped) return VFW_E_NOT_STOPPED;
        if (CheckMediaType(*type) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
        type_.assign(*type);
        connected_ = connector;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Disconnect() override {
        const std::scoped_lock held(filter_.lock());
        if (filter_.state() != State_Stopped) return VFW_E_NOT_STOPPED;
        if (!connected_) return S_FALSE;
        connected_ = nullptr;
        allocator_ = nullptr;
        type_.clear();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override {
        if (!pin) return E_POINTER;
        const std::scoped_lock held(filter_.lock());
        *pin = com_ptr(connected_).detach();
        return *pin ? S_OK : VFW_E_NOT_CONNECTED;
    }

    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* type) override {
        if (!type) return E_POINTER;
        const std::scoped_lock held(filter_.lock());
        *type = {};
        if (!connected_) return VFW_E_NOT_CONNECTED;
        type_.copy_to(*type);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override {
        return describe_pin(info, filter_, PINDIR_INPUT, pin_name);
    }

    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override {
        return tell_direction(direction, PINDIR_INPUT);
    }
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override { return tell_pin_id(id, pin_name); }

    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override {
        return type && CheckMediaType(*type) == S_OK ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override {
        if (!types) return E_POINTER;
        *types = new (std::nothrow) media_type_enumerator({filter_.wanted()});
        return *types ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override {
        flushing_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EndFlush() override {
        flushing_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) override {
        if (!allocator) return E_POINTER;
        const std::scoped_lock held(filter_.lock());
        if (!allocator_) {
            const HRESULT created = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                                     IID_IMemAllocator, allocator_.put_void());
            if (FAILED(created)) return created;
        }
        *allocator = com_ptr(allocator_).detach();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL) override {
        if (!allocator) return E_POINTER;
        const std::scoped_lock held(filter_.lock());
        allocator_ = allocator;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
        if (!sample) return E_POINTER;
        if (filter_.state() == State_Stopped) return VFW_E_WRONG_STATE;
        if (flushing_) return S_FALSE;

        // A source may change its format in the middle of a stream; those frames would be read with the wrong layout.
        AM_MEDIA_TYPE* changed = nullptr;
        if (sample->GetMediaType(&changed) == S_OK && changed) {
            const bool ours = CheckMediaType(*changed) == S_OK;
            media_type::free_task_copy(changed);
            if (!ours) return S_OK;
        }
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data)) || !data) return S_OK;
        const long size = std::clamp(sample->GetActualDataLength(), 0L, sample->GetSize());
        filter_.deliver({data, static_cast<size_t>(size)});
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, long count, long* processed) override {
        if (!samples || !processed) return E_POINTER;
        HRESULT result = S_OK;
        for (*processed = 0; *processed < count && result == S_OK; ++*processed) result = Receive(samples[*processed]);
        return result;
    }

    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_FALSE; }

    HRESULT CheckMediaType(const AM_MEDIA_TYPE& type) const { return filter_.wanted().accepts(type) ? S_OK : E_FAIL; }

    /// Lets a source that waits for a free sample go.
    void release_samples() {
        if (allocator_) allocator_->Decommit();
    }

private:
    CCamFilter& filter_;
    com_ptr<IPin> connected_;
    media_type type_;
    com_ptr<IMemAllocator> allocator_;
    std::atomic<bool> flushing_ = false;
};

CCamFilter::CCamFilter(const media_type& wanted) : filter_base(cam_filter_id), wanted_(wanted) {}

CCamFilter::~CCamFilter() = default;

IPin* CCamFilter::GetPin(int index) {
    if (index != 0) return nullptr;
    const std::scoped_lock held(lock());
    if (!pin_) pin_ = std::make_unique<CCamIputPin>(*this);
    return pin_.get();
}

HRESULT CCamFilter::on_change(FILTER_STATE, FILTER_STATE to) {
    if (to == State_Stopped && pin_) pin_->release_samples();
    return S_OK;
}

void CCamFilter::attach(frame_target target) {
    const std::scoped_lock held(delivery_);
    target_ = std::move(target);
}

void CCamFilter::detach() {
    attach(nullptr);
}

void CCamFilter::deliver(std::span<const uint8_t> frame) {
    const std::scoped_lock held(delivery_);
    if (target_) target_(frame);
}

}  // namespace jme::os
