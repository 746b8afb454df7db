#include "platforms/api/named_mutex.h"

#include "win32.h"

namespace jme::os {

// The claim is that the mutex exists. Owning it would tie the claim to one thread.
std::unique_ptr<named_mutex> named_mutex::claim(const std::string& name) {
    const std::wstring wide_name = to_wide(name);
    unique_handle mutex(CreateMutexW(nullptr, FALSE, wide_name.c_str()));
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
    return std::unique_ptr<named_mutex>(new named_mutex(reinterpret_cast<intptr_t>(mutex.release())));
}

named_mutex::~named_mutex() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace jme::os
