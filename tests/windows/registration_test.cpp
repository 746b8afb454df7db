// The built control file as a system installs it: regsvr32 writes its classes, type library and categories, a script
// host creates it by ProgID and calls it by name, and unregistering leaves none of it behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platforms/win32-x86/win32.h"
#include "support/support.h"

namespace jme::test {
namespace {

constexpr wchar_t control_class[] = L"CLSID\\{44A8FE58-1499-4DE3-9A7E-A95A6AA32830}";
constexpr wchar_t page_class[] = L"CLSID\\{EBD81CE8-5EE5-4AE3-9D4E-D7D1F3505933}";
constexpr wchar_t type_library[] = L"TypeLib\\{A972B8AC-5229-4FF8-89E5-C99D6F9C9463}";
constexpr wchar_t scriptable[] = L"Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
constexpr wchar_t initializable[] = L"Component Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

std::wstring control_file() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    path.resize(path.rfind(L'\\'));  // bin\tests
    path.resize(path.rfind(L'\\'));  // bin
    return path + L"\\jme_ie.ocx";
}

/// The exit code of a command line, with its standard output in `output` when one is given.
DWORD run(std::wstring command, const std::wstring& output = {}) {
    SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
    HANDLE file = output.empty() ? INVALID_HANDLE_VALUE
                                 : CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    if (file != INVALID_HANDLE_VALUE) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = startup.hStdError = file;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!started) return static_cast<DWORD>(-1);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

std::optional<std::wstring> value(const std::wstring& key, const wchar_t* name = nullptr) {
    wchar_t text[1024];
    DWORD size = sizeof(text);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(text);
}

bool exists(const std::wstring& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

std::string run_script(const temp_dir& scratch, const std::string& script) {
    write_file(scratch / "page.js", script);
    const std::wstring output = os::to_wide(scratch / "output.txt");
    EXPECT_EQ(run(L"cscript.exe //nologo \"" + os::to_wide(scratch / "page.js") + L"\"", output), 0u);
    return read_file(scratch / "output.txt");
}

TEST(registration, regsvr32_registers_the_control_a_script_calls_it_and_unregistering_removes_it) {
    const std::wstring file = control_file();
    ASSERT_EQ(GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES, true);
    ASSERT_EQ(run(L"regsvr32.exe /s \"" + file + L"\""), 0u);

    const struct {
        std::wstring key;
        const wchar_t* name;
        std::wstring expected;
    } values[] = {
        {control_class, nullptr, L"Jorvex Media Engine Control"},
        {std::wstring(control_class) + L"\\ProgID", nullptr, L"JME.JMECtrl.1"},
        {std::wstring(control_class) + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {std::wstring(control_class) + L"\\MiscStatus\\1", nullptr, L"131473"},
        {std::wstring(control_class) + L"\\TypeLib", nullptr, L"{A972B8AC-5229-4FF8-89E5-C99D6F9C9463}"},
        {std::wstring(control_class) + L"\\Version", nullptr, L"1.0"},
        {L"JME.JMECtrl.1\\CLSID", nullptr, L"{44A8FE58-1499-4DE3-9A7E-A95A6AA32830}"},
        {page_class, nullptr, L"Jorvex Media Engine Property Page"},
        {L"jmeIE.jmeiePropPage.1\\CLSID", nullptr, L"{EBD81CE8-5EE5-4AE3-9D4E-D7D1F3505933}"},
        {scriptable, L"409", L"Controls safely scriptable!"},
        {initializable, L"409", L"Controls safely initializable from persistent data!"},
    };
    for (const auto& [key, name, expected] : values) {
        EXPECT_EQ(value(key, name).value_or(L"(missing)"), expected) << std::string(key.begin(), key.end());
    }
    const std::wstring server = value(std::wstring(control_class) + L"\\InprocServer32").value_or(L"");
    EXPECT_EQ(CompareStringOrdinal(server.c_str(), -1, file.c_str(), -1, TRUE), CSTR_EQUAL);
    EXPECT_TRUE(exists(std::wstring(control_class) + L"\\Implemented Categories\\" + (scriptable + 21)));
    EXPECT_TRUE(exists(std::wstring(control_class) + L"\\Implemented Categories\\" + (initializable + 21)));
    EXPECT_TRUE(exists(std::wstring(type_library) + (sizeof(void*) == 8 ? L"\\1.0\\0\\win64" : L"\\1.0\\0\\win32")));

    // Outside a container the control is never active, so it refuses every call; the names still bind.
    const temp_dir scratch;
    EXPECT_EQ(run_script(scratch, R"(
        var jme = new ActiveXObject("JME.JMECtrl.1");
        WScript.Echo(jme.ctrl(0, "query", "{}"));
        WScript.Echo(jme.chl_create("{src:[{url:'cam:0'}]}"));
        WScript.Echo(jme.chl_destroy(1024));
        try { jme.chl_open("{}"); } catch (e) { WScript.Echo("no chl_open"); }
    )"),
              "{result:-1}\r\n-1\r\n-1\r\nno chl_open\r\n");

    ASSERT_EQ(run(L"regsvr32.exe /u /s \"" + file + L"\""), 0u);
    for (const std::wstring& key : {std::wstring(control_class), std::wstring(page_class), std::wstring(type_library),
                                    std::wstring(L"JME.JMECtrl.1"), std::wstring(L"jmeIE.jmeiePropPage.1")}) {
        EXPECT_FALSE(exists(key)) << std::string(key.begin(), key.end());
    }
    EXPECT_EQ(run_script(scratch, R"(
        try { new ActiveXObject("JME.JMECtrl.1"); WScript.Echo("created"); } catch (e) { WScript.Echo("gone"); }
    )"),
              "gone\r\n");
}

}  // namespace
}  // namespace jme::test
