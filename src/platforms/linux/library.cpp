#include "platforms/api/library.h"

#include <dlfcn.h>

namespace jme::os {

std::unique_ptr<library> library::open(const std::string& name, std::string& error) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = dlerror();
        return nullptr;
    }
    return std::unique_ptr<library>(new library(handle));
}

library::~library() {
    dlclose(handle_);
}

library::any_function library::symbol(const char* name) const {
    return reinterpret_cast<any_function>(dlsym(handle_, name));
}

}  // namespace jme::os
