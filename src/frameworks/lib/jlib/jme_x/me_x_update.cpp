#include "jme_x/me_x_update.h"

#include <filesystem>
#include <mutex>

#include "jcab/file_cab.h"
#include "jcore/json/members.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/sys/process.h"
#include "jcore/text/numbers.h"
#include "jme_x/script_queue.h"
#include "jme_x/signature.h"
#include "jme_x/update_format.h"
#include "platforms/api/installer.h"
#include "platforms/api/named_mutex.h"

JME_LOG_TAG("lib.jlib.jme_x.me_x_update");

namespace jme {
namespace {

constexpr size_t max_path_size = 1023;
constexpr size_t max_signed_size = jcab_max_size + update_signature_size;

std::string temporary_directory() {
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
        if (auto directory = os::environment(name); directory && !directory->empty()) return std::move(*directory);
    }
    std::error_code ignored;
    return os::from_path(std::filesystem::temp_directory_path(ignored));
}

/// "jmex.<version>.<extension>" in `directory`, by default the temporary directory.
std::optional<std::string> update_tmp_path(std::string_view version, const char* extension,
                                           std::string directory = temporary_directory()) {
    if (directory.empty() || !is_plain_name(version)) return std::nullopt;
    std::string path = format("%s%cjmex.%.*s.%s", directory.c_str(), os::path_separator(), JME_SV(version), extension);
    return path.size() <= max_path_size ? std::optional(std::move(path)) : std::nullopt;
}

std::optional<std::string> module_directory(std::string_view module) {
    const std::optional<module_location> location = process_get_module_path({&module, 1});
    if (!location) return std::nullopt;
    std::string path = location->directory + std::string(module);
    while (!path.empty() && !os::is_path_separator(path.back())) path.pop_back();
    return path;
}

/// By its two names, which are followed nowhere: another user may have put a folder of his own in its place.
void remove_package(const std::string& package, const std::string& directory) {
    std::error_code ignored;
    std::filesystem::remove(os::to_path(package), ignored);
    std::filesystem::remove(os::to_path(directory), ignored);
}

/// The temporary directory may be shared, and a link that is planted there would lead the page's bytes into another
/// file.
bool is_plain_file(const std::string& name) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(os::to_path(name), ignored));
}

/// The one package that the pages of this process are feeding. It grows in a directory of its own, made for it, so
/// that no name that another has planted in the shared temporary directory is followed or reused; a package of
/// another version takes its place, and one that its page leaves without running it is removed.
class pending_package {
public:
    ~pending_package() { drop(); }

    /// The file that chunks of `version` go to, which the caller may create. The mutex must be held.
    std::optional<std::string> claim(update_owner owner, std::string_view version) {
        if (version != version_) drop();
        if (directory_.empty()) {
            const std::optional<std::string> prefix = update_tmp_path("update", "");
            directory_ = prefix ? os::create_private_directory(*prefix).value_or("") : "";
            if (directory_.empty()) return std::nullopt;
            version_ = version;
        }
        owner_ = owner;
        return path();
    }

    /// The file of `version`, if it is the one being fed.
    std::optional<std::string> find(std::string_view version) const {
        return !directory_.empty() && version == version_ ? path() : std::nullopt;
    }

    /// Removes the package, if `owner` fed it last.
    void forget(update_owner owner) {
        if (owner == owner_) drop();
    }

    void drop() {
        if (!directory_.empty()) remove_package(path().value_or(""), directory_);
        directory_.clear();
        version_.clear();
        owner_ = nullptr;
    }

    std::mutex mutex;

private:
    std::optional<std::string> path() const { return update_tmp_path(version_, "jcab", directory_); }

    update_owner owner_ = nullptr;
    std::string version_;
    std::string directory_;
};

pending_package& pending() {
    static pending_package package;
    return package;
}

/// The text as it must stand between the double quotes of an HTML attribute.
std::string html_attribute_escape(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

/// A name from the page, as the log shows it.
std::string loggable(std::string_view name) {
    constexpr size_t longest = 64;
    return json_escape(name.substr(0, longest));
}

/// The decoder passes over what is no symbol; a chunk must be exactly what an encoder writes, or a part of the package
/// would be lost without a word.
std::optional<byte_vector> decode_strictly(std::string_view text, uint32_t alphabet) {
    std::optional<byte_vector> bytes = basex_decode(text, alphabet);
    if (!bytes) return std::nullopt;
    for (const uint32_t padding : {0U, uint32_t{basex_pad}}) {
        if (basex_encode(*bytes, alphabet | padding) == text) return bytes;
    }
    return std::nullopt;
}

std::optional<byte_vector> decode_chunk(std::string_view text) {
    for (const chunk_encoding& encoding : chunk_encodings) {
        const std::string prefix = encoding.prefix();
        if (!starts_with_nocase(text, prefix)) continue;
        text.remove_prefix(prefix.size());
        if (encoding.alphabet) return decode_strictly(text, *encoding.alphabet);
        byte_vector bytes(text.size() / 2);
        if (text.size() % 2 != 0 || pack_hex2bin(bytes, text) < 0) return std::nullopt;
        return bytes;
    }
    return to_vector(bytes_of(text));
}

/// The file is read once: what is unpacked is what was verified, whatever becomes of the file meanwhile.
std::unique_ptr<jcab> load_verified(const std::string& name, std::string_view public_key, std::string_view version) {
    if (!is_plain_file(name)) return nullptr;
    const std::optional<byte_vector> file = file_load(name, file_locking::none, max_signed_size);
    const std::optional<byte_span> package = file ? update_verify(public_key, version, *file) : std::nullopt;
    return package ? jcab_decode(*package) : nullptr;
}

/// Lists those of `names` that the package holds, with the bytes that were verified. False when there are none.
bool select(const jcab& cab, std::span<const std::string> names, const std::string& destination,
            os::installation& job) {
    for (const std::string& name : names) {
        const auto entry = std::ranges::find(cab.entries(), name, &jcab_entry::name);
        if (entry != cab.entries().end()) job.files.push_back({entry->data, destination + name});
    }
    return !job.files.empty();
}

}  // namespace

update_settings read_update_settings(const json_node& container) {
    const auto setting = [update = json_get_child(&container, "update")](const char* name, const char* built_in) {
        return std::string(json_get_child(update, name) ? json_text(update, name) : built_in);
    };
    return {.module = std::string(json_text(json_get_child(&container, "container"), "module")),
            .url = setting("url", JME_UPDATE_URL),
            .public_key = setting("key", JME_UPDATE_KEY)};
}

std::optional<std::string> claim_update_frame(const update_settings& settings) {
    if (settings.url.empty()) return std::nullopt;
    static std::mutex mutex;
    static std::unique_ptr<os::named_mutex> claim;
    const std::scoped_lock held(mutex);
    if (claim) return std::nullopt;
    claim = os::named_mutex::claim("jmex_update_mutex");
    if (!claim) return std::nullopt;

    return format(
        "if(window.document){(function(){"
        "var div=document.createElement('div');"
        "document.body.appendChild(div);"
        "div.style.cssText='position:absolute;left:0px;top:0px;width:1px;height:1px;visibility:hidden;';"
        "div.innerHTML='<iframe style=\"width:1px;hegiht:1px;border:none;\" src=\"%s?ver=%s\"></iframe>';"
        "})();}",
        script_escape(html_attribute_escape(settings.url)).c_str(), jmex_version);
}

int update_set(update_owner owner, std::string_view version, int64_t index, std::string_view data) {
    const auto fail = [&](update_error error, const std::string& reason) {
        JME_ERR("mec__update_set(version[%s], index[%s], data[%zu]) %s.", loggable(version).c_str(),
                std::to_string(index).c_str(), data.size(), reason.c_str());
        return error;
    };
    if (!is_plain_name(version) || data.empty() || index < 0) {
        return fail(update_param_invalid, "failed with invalid param");
    }
    const std::optional<byte_vector> chunk = decode_chunk(data);
    if (!chunk) return fail(update_data_invalid, "failed when pack_hex2bin()");
    const auto offset = static_cast<uint64_t>(index);
    if (offset + chunk->size() > max_signed_size) return fail(update_param_invalid, "failed with invalid param");

    const std::scoped_lock held(pending().mutex);
    const std::optional<std::string> path = pending().claim(owner, version);
    if (!path) return fail(update_open_failed, "failed when mkdir() with syserr[" + sys_error_text() + ']');
    // Writing behind the end leaves a gap of zeros.
    std::error_code ignored;
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(os::to_path(*path), ignored));
    os::file package(*path, exists ? os::open_mode::update_sole : os::open_mode::create_new);
    if (!package) return fail(update_open_failed, "failed when fopen() with syserr[" + sys_error_text() + ']');
    if (package.write_at(offset, *chunk) && package.close()) return 0;
    return fail(update_write_failed, "failed when fwrite() with syserr[" + sys_error_text() + ']');
}

void update_forget(update_owner owner) {
    const std::scoped_lock held(pending().mutex);
    pending().forget(owner);
}

int update_run(const update_settings& settings, std::string_view version, std::string_view xpcom,
               std::string_view activex) {
    const std::scoped_lock held(pending().mutex);
    os::installation job;
    const auto fail = [&](update_error error, const std::string& reason) {
        JME_ERR("mec__update_run(version[%s], xpcom[%s], activex[%s]) %s.", loggable(version).c_str(),
                loggable(xpcom).c_str(), loggable(activex).c_str(), reason.c_str());
        // A longer file that is left over would spoil every later download of its version.
        if (error == update_package_refused && !job.package.empty()) pending().drop();
        return error;
    };
    std::vector names = {std::string(xpcom.empty() ? default_xpcom_file : xpcom),
                         std::string(activex.empty() ? default_activex_file : activex)};
    if (names.front() == names.back()) names.pop_back();
    const std::optional<std::string> destination = module_directory(settings.module);
    if (!is_plain_name(version) || !destination || !std::ranges::all_of(names, is_plain_name)) {
        return fail(update_param_invalid, "failed with invalid param");
    }
    const std::optional<std::string> package = pending().find(version);
    if (!package) return fail(update_package_refused, "failed without a package of that version");
    job.package = *package;
    job.script = destination->size() + version.size() + 10 <= max_path_size
                     ? *destination + "jmex." + std::string(version) + ".bat"
                     : std::string();
    if (job.script.empty()) return fail(update_param_invalid, "failed with invalid param");

    if (settings.public_key.empty()) return fail(update_package_refused, "failed without a public key");
    const std::unique_ptr<jcab> cab = load_verified(job.package, settings.public_key, version);
    if (!cab) return fail(update_package_refused, "failed when verify package");

    if (!jcab_plain_names(*cab) || !select(*cab, names, *destination, job)) {
        return fail(update_package_refused, "failed with invalid param");
    }

    std::string reason;
    if (!os::install(job, reason)) return fail(update_install_failed, "failed when " + reason);
    pending().drop();
    return 0;
}

}  // namespace jme
