#include "platforms/api/library.h"

#include "platforms/api/file.h"
#include "platforms/api/system.h"
#include "win32.h"

namespace jme::os {

std::unique_ptr<library> library::open(const std::string& name, std::string& error) {
    // What a library needs is looked for beside it. Windows allows that only for a full path, with backslashes.
    const std::filesystem::path path = to_path(name).make_preferred();
    const HMODULE handle =
        LoadLibraryExW(path.c_str(), nullptr, path.is_absolute() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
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
