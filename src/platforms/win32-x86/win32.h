// What every file that calls Windows needs: its header, UTF-16 and owned handles.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace jme::os {

inline std::wstring to_wide(std::string_view text) {
    const int size = static_cast<int>(text.size());
    // UTF-16 never needs more units than UTF-8 has bytes, so this room is enough.
    std::wstring wide(text.size(), L'\0');
    // Windows treats a length of 0 as an error, hence the separate case.
    wide.resize(size == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), size));
    return wide;
}

inline std::string from_wide(std::wstring_view wide) {
    const int size = static_cast<int>(wide.size());
    // One unit takes at most 3 bytes: the euro sign is one unit and 3 bytes, a surrogate pair two
    // units and 4.
    std::string text(3 * wide.size(), '\0');
    text.resize(
        size == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), 3 * size, nullptr, nullptr));
    return text;
}

struct handle_closer {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

}  // namespace jme::os
