/*
 * Splits any text as a URL and checks that the parts are pieces of that text, that a password gets
 * masked and that the domain is the end of the host. The calls after that need only return.
 */
#include "jcore/net/url.h"

#include "fuzz.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

void jme::fuzz(byte_span input) {
    const std::string_view text = text_of(input);
    const auto parts = url_parse(text);
    if (!parts) return;

    for (const std::string_view view :
         {parts->scheme, parts->user, parts->password, parts->host, parts->path, parts->file}) {
        FUZZ_CHECK(text.find(view) != text.npos);
    }
    FUZZ_CHECK(parts->password.empty() || url_mask_password(text).find(":***@") != text.npos);
    FUZZ_CHECK(parts->host.ends_with(url_get_domain(parts->host).domain));
    url_host_in_domain(parts->file, text);
    str_to_ipv4(parts->host);
    url_escape(ansi_str_create(unicode_str_create(text)));
}
