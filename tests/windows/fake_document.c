#include "fake_document.h"

typedef struct fake_window {
    IHTMLWindow2 iface;
    fake_script_sink sink;
    void* user;
} fake_window;

typedef struct fake_document {
    IHTMLDocument2 iface;
    fake_window* window;
    BSTR url;
} fake_document;

static LONG references;

static ULONG STDMETHODCALLTYPE add_ref(void* self) {
    (void)self;
    return (ULONG)InterlockedIncrement(&references) + 1;
}

static ULONG STDMETHODCALLTYPE release(void* self) {
    (void)self;
    return (ULONG)InterlockedDecrement(&references) + 1;
}

/* Answers for IUnknown, IDispatch and the interfaces in `own`, which ends with NULL. */
static HRESULT answer_query(void* self, REFIID iid, void** out, const IID* const* own) {
    int known = IsEqualIID(iid, &IID_IUnknown) || IsEqualIID(iid, &IID_IDispatch);
    for (; !known && *own; ++own) known = IsEqualIID(iid, *own);
    *out = known ? self : NULL;
    if (!known) return E_NOINTERFACE;
    add_ref(self);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE window_query(IHTMLWindow2* self, REFIID iid, void** out) {
    static const IID* const own[] = {&IID_IHTMLWindow2, NULL};
    return answer_query(self, iid, out, own);
}

static ULONG STDMETHODCALLTYPE window_add_ref(IHTMLWindow2* self) {
    return add_ref(self);
}

static ULONG STDMETHODCALLTYPE window_release(IHTMLWindow2* self) {
    return release(self);
}

static HRESULT STDMETHODCALLTYPE window_exec_script(IHTMLWindow2* self, BSTR code, BSTR language, VARIANT* result) {
    fake_window* window = (fake_window*)self;
    if (!language || lstrcmpiW(language, L"javascript") != 0) return E_INVALIDARG;
    window->sink(window->user, code, SysStringLen(code));
    if (result) VariantInit(result);
    return S_OK;
}

static IHTMLWindow2Vtbl window_methods = {
    .QueryInterface = window_query,
    .AddRef = window_add_ref,
    .Release = window_release,
    .execScript = window_exec_script,
};

static HRESULT STDMETHODCALLTYPE document_query(IHTMLDocument2* self, REFIID iid, void** out) {
    static const IID* const own[] = {&IID_IHTMLDocument, &IID_IHTMLDocument2, NULL};
    return answer_query(self, iid, out, own);
}

static ULONG STDMETHODCALLTYPE document_add_ref(IHTMLDocument2* self) {
    return add_ref(self);
}

static ULONG STDMETHODCALLTYPE document_release(IHTMLDocument2* self) {
    return release(self);
}

static HRESULT STDMETHODCALLTYPE document_url(IHTMLDocument2* self, BSTR* url) {
    *url = SysAllocString(((fake_document*)self)->url);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE document_window(IHTMLDocument2* self, IHTMLWindow2** window) {
    *window = &((fake_document*)self)->window->iface;
    add_ref(*window);
    return S_OK;
}

static IHTMLDocument2Vtbl document_methods = {
    .QueryInterface = document_query,
    .AddRef = document_add_ref,
    .Release = document_release,
    .get_URL = document_url,
    .get_parentWindow = document_window,
};

IHTMLDocument2* fake_document_create(const wchar_t* url, fake_script_sink sink, void* user) {
    fake_window* window = (fake_window*)CoTaskMemAlloc(sizeof(fake_window));
    fake_document* document = (fake_document*)CoTaskMemAlloc(sizeof(fake_document));
    window->iface.lpVtbl = &window_methods;
    window->sink = sink;
    window->user = user;
    document->iface.lpVtbl = &document_methods;
    document->window = window;
    document->url = SysAllocString(url);
    return &document->iface;
}

long fake_document_references(void) {
    return references;
}
