/*
 * Cuts URLs and host names into their parts, hides passwords and escapes text. url_parse() takes
 * off the scheme, finds where the authority ends, splits that into user, password, host and port,
 * and divides what follows into path and file. Masking shares only the scheme step and finds the
 * password by its own rule. Several places rely on npos + 1 being 0, so that a separator that is
 * not found means the start of the text.
 */
#include "jcore/net/url.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.url");

namespace jme {
namespace {

constexpr size_t npos = std::string_view::npos;

void split_scheme(std::string_view text, url_parts& parts) {
    const auto length = static_cast<size_t>(std::ranges::find_if_not(text, is_alphanumeric) - text.begin());
    const std::string_view after = text.substr(length);
    parts.rest = text;
    if (!after.starts_with(":/")) return;
    parts.scheme = text.substr(0, length);
    parts.rest = after.substr(after.starts_with("://") ? 3 : 2);
}

/// The authority ends where a path, a query or a fragment begins: an '@' or ':' past it is not the host's.
std::string_view authority_of(std::string_view rest) {
    return rest.substr(0, rest.find_first_of("/?#"));
}

void split_authority(std::string_view authority, url_parts& parts) {
    if (authority.find('@') != npos) {
        // For "user:pw@host:80" this first takes "user:pw" whole; the next line then splits off
        // the user and leaves "pw" as the password.
        parts.password = take_until(authority, "@");
        parts.user = take_until(parts.password, ":");
    }
    if (authority.starts_with('[') && authority.find(']') != npos) {
        // An IPv6 address is bracketed because its colons are not a port's.
        authority.remove_prefix(1);
        parts.host = take_until(authority, "]");
        if (!authority.starts_with(':')) return;
        authority.remove_prefix(1);
    } else {
        parts.host = take_until(authority, ":");
    }
    // The text is kept beside the number because port 0 may stand for a port that is missing,
    // unreadable or really 0.
    parts.port_text = authority;
    parts.port = parse_unsigned<uint32_t>(authority).value_or(0);
}

/// Where the label before the one at `start` begins; npos when there is none.
size_t previous_label(std::string_view host, size_t start) {
    return start == 0 ? npos : host.substr(0, start - 1).rfind('.') + 1;
}

bool is_generic_label(std::string_view label) {
    constexpr std::string_view generic[] = {"com", "net", "gov", "org", "edu", "co"};
    return std::ranges::any_of(generic, [label](std::string_view name) { return equals_nocase(label, name); });
}

}  // namespace

std::optional<url_parts> url_parse(std::string_view text) {
    if (text.empty()) {
        JME_ERR("try parse url with invalid param.");
        return std::nullopt;
    }

    url_parts parts;
    split_scheme(text, parts);
    std::string_view authority = authority_of(parts.rest);
    size_t path_start = text.size() - parts.rest.size() + authority.size();
    if (equals_nocase(parts.scheme, "file") && authority.size() == 2 && authority[1] == ':') {
        // A drive letter belongs to the path, together with the slash before it.
        path_start -= 3;
        authority = {};
    }
    split_authority(authority, parts);

    std::string_view path = text.substr(path_start);
    path = path.substr(0, path.find('#'));
    // A query stays with the file: "/live/cam?x=1" gives "/live/" and "cam?x=1". Without a slash,
    // everything is the file.
    parts.path = path.substr(0, path.find_last_of("/\\") + 1);
    parts.file = path.substr(parts.path.size());
    return parts;
}

std::string url_mask_password(std::string_view url) {
    url_parts parts;
    split_scheme(url, parts);
    // Up to the last '@': a password that holds one is not parsed as its owner meant, but is a secret all the same.
    const std::string_view authority = parts.rest.substr(0, parts.rest.find('/'));
    const size_t colon = authority.find(':');
    const size_t at = authority.rfind('@');
    // Unchanged when there is no password to hide: no '@', no colon, an empty password, or a first
    // colon that belongs to the port, as in "user@host:80".
    if (at == npos || colon == npos || colon + 1 >= at) return std::string(url);
    return std::string(url).replace(url.size() - parts.rest.size() + colon + 1, at - colon - 1, "***");
}

int url_host_in_domain(std::string_view domain, std::string_view url) {
    // This also makes sure that `url` is not empty, the one case in which url_parse() gives
    // nothing to dereference below.
    if (domain.size() >= url.size()) return -1;
    const std::string_view host = url_parse(url)->host;
    if (!ends_with_nocase(host, domain)) return -2;
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.' ? 0 : -2;
}

url_domain url_get_domain(std::string_view host) {
    const size_t top = host.rfind('.') + 1;
    const std::string_view top_label = host.substr(top);
    if (host.size() <= 2 || top == 0 || std::ranges::all_of(top_label, is_digit)) return {.domain = host};

    url_domain levels;
    size_t suffix = top;
    if (top_label.size() == 2) {
        levels.country = top_label;
        const size_t second = previous_label(host, top);
        if (is_generic_label(host.substr(second, top - 1 - second))) suffix = second;
    }
    levels.suffix = host.substr(suffix);

    const size_t domain = previous_label(host, suffix);
    // A host that is itself a suffix, such as "co.uk", has no label before it and serves as its
    // own domain, without a subdomain.
    levels.domain = domain == npos ? host : host.substr(domain);
    // Each level includes those after it: "a.b.example.com" gives "b.example.com", and a bare
    // "example.com" gives itself.
    if (domain != npos) levels.subdomain = domain == 0 ? host : host.substr(previous_label(host, domain));
    return levels;
}

std::string url_escape(std::string_view text) {
    std::string escaped;
    for (const char& c : text) {
        if (is_alphanumeric(c)) {
            escaped += c;
        } else {
            // Works byte by byte, so a character of several bytes becomes several escapes. '/' and
            // '%' are escaped too, so pass a single component, and only once.
            escaped += '%' + pack_bin2hex(bytes_of({&c, 1}));
        }
    }
    return escaped;
}

}  // namespace jme
