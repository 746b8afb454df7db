// The microphones' names as DirectShow's device enumerator gives them, which are the ones that users see elsewhere.
#include "dshow_com.h"
#include "wave_audio.h"

namespace jme::os {
namespace {

/// Balances a successful initialisation. A thread that already has another apartment keeps it.
class com_apartment {
public:
    com_apartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    com_apartment(const com_apartment&) = delete;
    com_apartment& operator=(const com_apartment&) = delete;
    ~com_apartment() {
        if (initialised_) CoUninitialize();
    }

private:
    bool initialised_;
};

}  // namespace

std::vector<std::string> audio_input_names() {
    const com_apartment apartment;
    std::string step;
    const com_ptr<IEnumMoniker> monikers = devices_of(CLSID_AudioInputDeviceCategory, step);
    std::vector<std::string> names;
    for (com_ptr<IMoniker> moniker; monikers && monikers->Next(1, moniker.put(), nullptr) == S_OK;) {
        names.push_back(friendly_name(*moniker.get(), step).value_or(""));
    }
    return names;
}

}  // namespace jme::os
