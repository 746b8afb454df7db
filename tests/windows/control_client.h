// The test's hold on one control, created through the module's own class factory: it activates the control in a
// container, calls its script methods by name and has it draw.
#pragma once

#include <ocidl.h>
#include <olectl.h>

#include <string>

#include "platforms/win32-x86/com_ptr.h"
#include "test_container.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID);
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow();

namespace jme::test {

class control_client {
public:
    /// Creates the control, gives it the container's parameters and activates it in place.
    explicit control_client(test_container& container);
    ~control_client() { release(); }

    HRESULT activated() const { return activated_; }

    std::string ctrl(int chl_id, const std::string& method, const std::string& params);
    int chl_create(const std::string& params);
    int chl_destroy(int chl_id);

    /// IViewObject::Draw onto `dc` within `bounds`.
    HRESULT draw(HDC dc, const RECT& bounds);

    /// A left double click on the control: to its window, or through the windowless interface.
    void double_click();

    /// Closes it as a browser does when the page goes, and lets go of every reference.
    void release();

private:
    VARIANT invoke(const wchar_t* name, VARIANT* arguments, UINT count);

    os::com_ptr<IOleObject> object_;
    HRESULT activated_ = E_FAIL;
};

/// A 24-bit picture with a DC, top row first, that starts black.
class test_picture {
public:
    test_picture(int width, int height);
    ~test_picture();
    test_picture(const test_picture&) = delete;
    test_picture& operator=(const test_picture&) = delete;

    HDC dc() const { return dc_; }

    /// Blue, green, red at (x, y).
    const uint8_t* pixel(int x, int y) const { return bits_ + static_cast<size_t>(y) * stride_ + 3 * x; }

    /// The virtual camera's pattern within `area`, upright: colour bars above, a grey ramp below.
    bool shows_pattern(const RECT& area) const;

private:
    int width_;
    int height_;
    size_t stride_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ previous_;
    uint8_t* bits_ = nullptr;
};

}  // namespace jme::test
