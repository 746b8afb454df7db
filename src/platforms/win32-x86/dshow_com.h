// What the DirectShow code of this system shares: owned media types, the enumerators that filters and
// pins hand out, and the part of a filter that does not depend on its pins.
#pragma once

// clang-format off
#include "com_ptr.h"
#include "win32.h"
#include <dshow.h>
#include <dvdmedia.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A COM object deletes itself in its own Release, never through an interface, whose destructor is not virtual.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace jme::os {

/// Enters an apartment on the calling thread the first time it asks; a thread that chose another keeps it.
void com_enter();

/// A media type that owns its format block and its unknown.
class media_type {
public:
    media_type() = default;
    explicit media_type(const AM_MEDIA_TYPE& other) { assign(other); }
    media_type(const media_type& other) : media_type(other.type_) {}
    media_type(media_type&& other) noexcept : type_(std::exchange(other.type_, {})) {}
    media_type& operator=(const media_type& other) {
        if (this != &other) assign(other.type_);
        return *this;
    }
    media_type& operator=(media_type&& other) noexcept {
        std::swap(type_, other.type_);
        return *this;
    }
    ~media_type() { clear(); }

    const AM_MEDIA_TYPE& get() const { return type_; }

    /// True also after a copy whose format block could not be allocated.
    bool empty() const { return type_.majortype == GUID_NULL; }
    const AM_MEDIA_TYPE* operator->() const { return &type_; }

    /// Replaces this one with a copy; empty when the copy's format block cannot be allocated.
    void assign(const AM_MEDIA_TYPE& other);
    void clear();

    /// Its format block as `Header` when it is one of that size or longer.
    template <class Header>
    const Header* format_as(const GUID& format_type) const {
        if (type_.formattype != format_type || !type_.pbFormat || type_.cbFormat < sizeof(Header)) return nullptr;
        return reinterpret_cast<const Header*>(type_.pbFormat);
    }

    /// True when `other` is of this type wherever this one says: null GUIDs match anything, a format block must be
    /// the same bytes.
    bool accepts(const AM_MEDIA_TYPE& other) const;

    /// A copy for a caller that frees it with `free_task_copy`, as enumerators hand them out.
    AM_MEDIA_TYPE* task_copy() const;
    static void free_task_copy(AM_MEDIA_TYPE* type);

    /// Fills a structure that the caller owns, and frees with `free_content`.
    void copy_to(AM_MEDIA_TYPE& target) const;
    static void free_content(AM_MEDIA_TYPE& type);

private:
    AM_MEDIA_TYPE type_{};
};

/// The GUID of a video subtype that goes by a four-character code.
GUID fourcc_subtype(char a, char b, char c, char d);

/// A counted object of one COM interface whose last reference deletes it.
template <class Interface>
class com_object : public Interface {
public:
    virtual ~com_object() = default;

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    /// Answers for IUnknown and for `id`.
    HRESULT answer(REFIID asked, REFIID id, void** object) {
        if (!object) return E_POINTER;
        *object = asked == IID_IUnknown || asked == id ? static_cast<Interface*>(this) : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> references_ = 1;
};

/// Pins, or media types, handed out one by one.
template <class Interface, class Item>
class enumerator final : public com_object<Interface> {
public:
    using entry = std::conditional_t<std::is_same_v<Item, media_type>, AM_MEDIA_TYPE*, IPin*>;

    explicit enumerator(std::vector<Item> items, size_t next = 0) : items_(std::move(items)), next_(next) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        return this->answer(id, std::is_same_v<Item, media_type> ? IID_IEnumMediaTypes : IID_IEnumPins, object);
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, entry* entries, ULONG* fetched) override {
        if (!entries || (count > 1 && !fetched)) return E_POINTER;
        ULONG given = 0;
        for (; given < count && next_ < items_.size(); ++given, ++next_) {
            entries[given] = hand_out(items_[next_]);
            if (!entries[given]) break;
        }
        if (fetched) *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        const size_t left = items_.size() - next_;
        next_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(Interface** copy) override {
        if (!copy) return E_POINTER;
        *copy = new (std::nothrow) enumerator(items_, next_);
        return *copy ? S_OK : E_OUTOFMEMORY;
    }

private:
    static AM_MEDIA_TYPE* hand_out(const media_type& type) { return type.task_copy(); }
    static IPin* hand_out(const com_ptr<IPin>& pin) {
        pin->AddRef();
        return pin.get();
    }

    const std::vector<Item> items_;
    size_t next_;
};

using pin_enumerator = enumerator<IEnumPins, com_ptr<IPin>>;
using media_type_enumerator = enumerator<IEnumMediaTypes, media_type>;

/// A copy of `text` for a caller that frees it with CoTaskMemFree.
wchar_t* task_copy(const wchar_t* text);

/// The part of a filter that its pins do not change: its count (which its pins share), its lock, its state, its
/// clock and its place in a graph. The graph and the streaming threads call it.
class filter_base : public com_object<IBaseFilter> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override;

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override;

    HRESULT STDMETHODCALLTYPE Stop() override { return change(State_Stopped); }
    HRESULT STDMETHODCALLTYPE Pause() override { return change(State_Paused); }
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override { return change(State_Running); }
    HRESULT STDMETHODCALLTYPE GetState(DWORD timeout, FILTER_STATE* state) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;

    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    virtual int GetPinCount() = 0;

    /// Borrowed; null beyond the last pin.
    virtual IPin* GetPin(int index) = 0;

    FILTER_STATE state() const { return state_; }

    /// Guards the state and the connections.
    std::mutex& lock() { return lock_; }

    /// Raises an event of the filter's in its graph, as a device's filter tells of its loss. E_UNEXPECTED outside a
    /// graph.
    HRESULT notify(long code, LONG_PTR first, LONG_PTR second);

protected:
    explicit filter_base(const CLSID& id) : class_id_(id) {}

    /// Called under the lock before the state changes; a failure keeps the present one.
    virtual HRESULT on_change(FILTER_STATE from, FILTER_STATE to) = 0;

private:
    HRESULT change(FILTER_STATE to);

    const CLSID class_id_;
    std::mutex lock_;
    std::atomic<FILTER_STATE> state_ = State_Stopped;
    com_ptr<IReferenceClock> clock_;
    IFilterGraph* graph_ = nullptr;  ///< not counted: the graph holds the filter
    std::wstring name_;
};

/// What QueryPinInfo, QueryDirection and QueryId of a pin answer.
HRESULT describe_pin(PIN_INFO* info, filter_base& filter, PIN_DIRECTION direction, const wchar_t* name);
HRESULT tell_direction(PIN_DIRECTION* answer, PIN_DIRECTION direction);
HRESULT tell_pin_id(LPWSTR* answer, const wchar_t* name);

/// A step that failed, as the logs name it: "Skip with hr[0x80004005]".
std::string failure_of(const char* step, HRESULT result);

/// The monikers of one category of the system's devices; null, with `step` naming it, when that cannot be asked. The
/// calling thread is in an apartment.
com_ptr<IEnumMoniker> devices_of(REFCLSID category, std::string& step);

/// The name that users see, or none, with `step` naming what failed.
std::optional<std::string> friendly_name(IMoniker& moniker, std::string& step);

}  // namespace jme::os
