#include "web_page.h"

#include "jcore/log/printf_ex.h"
#include "platforms/win32-x86/win32.h"

JME_LOG_TAG("app.media.jme_ie.web_page");

namespace jme::ie {

bool CWebPage::set_document(com_ptr<IHTMLDocument2> document) {
    if (!document) {
        last_error_ = "JSCall Error:\nNULL pointer";
        return false;
    }
    document_ = std::move(document);
    return true;
}

std::string CWebPage::url() const {
    bstr url;
    if (!document_ || FAILED(document_->get_URL(url.put()))) return {};
    return os::from_wide(url.view());
}

bool CWebPage::run_script(std::string_view language, std::string_view text) {
    if (!document_) return false;
    com_ptr<IHTMLWindow2> window;
    HRESULT result = document_->get_parentWindow(window.put());
    if (SUCCEEDED(result) && window) {
        const bstr code(os::to_wide(text));
        const bstr kind(os::to_wide(language));
        VARIANT ignored;
        VariantInit(&ignored);
        result = window->execScript(code.get(), kind.get(), &ignored);
        VariantClear(&ignored);
    }
    if (FAILED(result) || !window) {
        JME_ERR("CWebPage::run_script() failed with 0x%08lx.", static_cast<unsigned long>(result));
        return false;
    }
    return true;
}

}  // namespace jme::ie
