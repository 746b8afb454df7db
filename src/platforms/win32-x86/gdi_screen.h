// The screen of Windows through GDI: bottom-up DIB sections copied onto device contexts, and a topmost popup window.
#pragma once

#include <windows.h>

#include <memory>

#include "platforms/api/screen.h"

namespace jme::os {

/// A device context lent to the page API for the length of one draw. The caller keeps owning the DC.
class gdi_surface final : public surface {
public:
    explicit gdi_surface(HDC dc) : dc_(dc) {}
    HDC dc() const { return dc_; }

private:
    HDC dc_;
};

/// Any thread may create pictures; the full-screen window belongs to the thread that asked for it.
std::shared_ptr<screen_driver> gdi_screen_driver();

}  // namespace jme::os
