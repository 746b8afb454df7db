// Makes a signed package, and the scripts in which an update page serves it.
#include "jcab/file_cab.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/text/numbers.h"
#include "jme_x/me_x_update.h"
#include "jme_x/signature.h"
#include "jme_x/update_format.h"

JME_LOG_TAG("lib.jlib.jme_x.me_x_update");

namespace jme {
namespace {

constexpr int32_t default_chunk_size = 0x40000;

enum packager_error { package_not_built = -1, chunk_not_encoded = -2, chunk_not_written = -3 };

class packager {
public:
    explicit packager(arg_list args)
        : args_(args), version_(option("-ver", "0.01")), name_("jme." + version_ + ".jcab") {}

    int run() {
        const int32_t chunk_size =
            args_value(args_, "-subsize") ? args_value_int(args_, "-subsize") : default_chunk_size;
        if (chunk_size < 1 || !is_plain_name(version_)) return fail(package_not_built, "failed with invalid param");
        if (const int error = build()) return error;

        byte_reader rest(package_);
        for (size_t number = 0; !rest.empty(); ++number) {
            const size_t index = rest.position();
            const byte_span chunk = rest.take(std::min<size_t>(chunk_size, rest.remaining()));
            if (const int error = write_script(number, index, chunk)) return error;
        }
        return 0;
    }

private:
    std::string option(std::string_view name, const char* fallback) const {
        const char* const value = args_value(args_, name);
        return value ? value : fallback;
    }

    int fail(packager_error error, const std::string& reason) const {
        JME_ERR("jmex__update_cab_js_build(%s) %s.", jcab_describe_args(args_).c_str(), reason.c_str());
        return error;
    }

    int build() {
        const std::optional<byte_vector> key = file_load(option("-key", ""));
        if (!key) return fail(package_not_built, "failed when load the private key that -key must name");

        const char* const command[] = {"jcab", "-cf", name_.c_str(), default_xpcom_file, default_activex_file};
        if (jcab_utils_entry(command) != 0) return fail(package_not_built, "failed when build jcab");
        package_ = file_load(name_).value_or(byte_vector());
        if (package_.empty()) return fail(package_not_built, "failed when load jcab");

        const std::optional<byte_vector> signature = update_sign(text_of(*key), version_, package_);
        if (!signature) return fail(package_not_built, "failed when sign jcab: the key must be Ed25519, in plain PEM");
        byte_writer(package_).put(*signature);
        return file_save(name_, package_) == 0 ? 0 : fail(package_not_built, "failed when build jcab");
    }

    const chunk_encoding& encoding() const {
        const std::string wanted = option("-encode", "");
        for (const chunk_encoding& known : chunk_encodings) {
            if (equals_nocase(known.name, wanted)) return known;
        }
        return chunk_encodings[0];
    }

    int write_script(size_t number, size_t index, byte_span chunk) const {
        const chunk_encoding& chosen = encoding();
        const std::optional<std::string> digits =
            chosen.alphabet ? basex_encode(chunk, *chosen.alphabet | basex_pad) : pack_bin2hex(chunk);
        if (!digits) return fail(chunk_not_encoded, "failed when convert binary to hex string");

        const std::string script = format(
            "if(window.jme_update && window.jme_update.set_data){"
            "window.jme_update.set_data({ver:\"%s\", index:%zu, data:\"%s%s\"});}\r\n",
            version_.c_str(), index, chosen.prefix().c_str(), digits->c_str());
        const std::string name = format("%s.%zu.js", name_.c_str(), number);
        if (file_save(name, bytes_of(script)) == 0) return 0;
        return fail(chunk_not_written, "failed when write file[" + name + "] with syserr[" + sys_error_text() + ']');
    }

    const arg_list args_;
    const std::string version_;
    const std::string name_;
    byte_vector package_;
};

}  // namespace

int jmex_update_cab_js_build(arg_list args) {
    if (args_find(args, "-h") < 0 && args_find(args, "-help") < 0 && args_find(args, "--help") < 0) {
        return packager(args).run();
    }
    os::write_standard_output(
        format("usage: %s [-ver <ver 'default is 0.01'>] [-subsize <sub size value, default is '%d'>] "
               "[-encode <hex|base64|jorvex64, default is base64>]\r\n"
               "       -key <file with the Ed25519 private key that signs the package>\r\n",
               args.front(), default_chunk_size));
    return 0;
}

}  // namespace jme
