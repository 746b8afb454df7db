// An HTML document and its window for a test container: the document has a URL, the window records the scripts that
// it is asked to run. Only these members exist; a control that calls any other crashes the test.
#pragma once

#include <mshtml.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*fake_script_sink)(void* user, const wchar_t* code, unsigned length);

/// Lives until the process ends; its reference count is only watched.
IHTMLDocument2* fake_document_create(const wchar_t* url, fake_script_sink sink, void* user);

/// References held on the document and its window, beyond the one of their creation.
long fake_document_references(void);

#ifdef __cplusplus
}
#endif
