#include "platforms/api/library.h"

#include "platforms/api/system.h"
#include "win32.h"

namespace jme::os {

std::unique_ptr<library> library::open(const std::string& name, std::string& error) {
    const HMODULE handle = LoadLibraryExW(to_wide(name).c_str(), nullptr, 0);
    if (!handle) {
        error = error_text(last_error());
        return nullptr;
    }
    return std::unique_ptr<library>(new library(handle));
}

library::~library() {
    FreeLibrary(static_cast<HMODULE>(handle_));
}

library::any_function library::symbol(const char* name) const {
    return reinterpret_cast<any_function>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace jme::os
