// The page that holds a control: its HTML document, in whose window the control runs script texts.
// The browser's user-interface thread owns it.
#pragma once

#include <mshtml.h>

#include <string>
#include <string_view>

#include "com.h"

namespace jme::ie {

class CWebPage {
public:
    /// False for a missing document, which is kept out and leaves scripts unrunnable.
    bool set_document(com_ptr<IHTMLDocument2> document);

    /// The document's URL in UTF-8, or empty.
    std::string url() const;

    /// Runs a UTF-8 script text in the document's window. False when it cannot run.
    bool run_script(std::string_view language, std::string_view text);

    const std::string& last_error() const { return last_error_; }

private:
    com_ptr<IHTMLDocument2> document_;
    std::string last_error_;
};

}  // namespace jme::ie
