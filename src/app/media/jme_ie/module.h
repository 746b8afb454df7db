// The module's classes: the control and its property page, with what registration writes about them.
#pragma once

#include <windows.h>

#include <string>

#include "jme_ie_idl.h"

namespace jme::ie {

inline constexpr wchar_t control_prog_id[] = L"JME.JMECtrl.1";
inline constexpr wchar_t page_prog_id[] = L"jmeIE.jmeiePropPage.1";
inline constexpr DWORD control_misc_status = OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST |
                                             OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
inline constexpr WORD type_library_major = 1;
inline constexpr WORD type_library_minor = 0;

/// {EBD81CE8-5EE5-4AE3-9D4E-D7D1F3505933}
inline constexpr CLSID CLSID_jme_iePropPage = {
    0xebd81ce8, 0x5ee5, 0x4ae3, {0x9d, 0x4e, 0xd7, 0xd1, 0xf3, 0x50, 0x59, 0x33}};

/// The full path of this module.
std::wstring module_path();

/// The type information of the control's dispatch interface or coclass, from the module's own type library.
HRESULT type_info_of(REFGUID guid, ITypeInfo** info);

HRESULT create_control(REFIID iid, void** out);
HRESULT create_property_page(REFIID iid, void** out);

}  // namespace jme::ie
