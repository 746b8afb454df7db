// The command line that makes and unpacks packages.
#include "jcab/file_cab.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcab.file_cab");

namespace jme {
namespace {

int fail(arg_list args, int error, const std::string& reason) {
    JME_ERR("jcab_utils_entry(%s) %s.", jcab_describe_args(args).c_str(), reason.c_str());
    return error;
}

int create(arg_list args, const std::string& package) {
    jcab cab;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i][0] == '-') {
            ++i;
        } else if (jcab_add(cab, args[i], args[i]) != 0) {
            return fail(args, jcab_file_failed, format("faile when jcab_add(%s)", args[i]));
        }
    }
    byte_vector file(cab.encoded_size_bound());
    const int size = jcab_encode(cab, file);
    if (size < 0) return fail(args, size, "failed when jcab_encode()");
    file.resize(size);
    return file_save(package, file) == 0 ? 0 : fail(args, jcab_file_failed, "failed when file_save()");
}

int extract(arg_list args, const std::string& package) {
    const std::optional<byte_vector> file = file_load(package, file_locking::none, jcab_max_size);
    if (!file) return fail(args, jcab_file_failed, "failed when file_load()");
    const std::unique_ptr<jcab> cab = jcab_decode(*file);
    if (!cab) return fail(args, jcab_file_failed, "failed when jcab_decode()");
    const std::string directory = package.substr(0, package.find_last_of("/\\") + 1);
    return jcab_extract(*cab, directory) ? 0 : fail(args, jcab_file_failed, "failed when file_save()");
}

}  // namespace

std::string jcab_describe_args(arg_list args) {
    constexpr size_t shown = 4;
    std::string first;
    for (const char* arg : args.first(std::min(args.size(), shown))) first += format(" %s", arg);
    return format("argc[%zu], argv[%s]", args.size(), std::string(trim(first)).c_str());
}

int jcab_utils_entry(arg_list args) {
    const auto asks_for_help = [](std::string_view arg) { return arg == "-h" || arg == "-help"; };
    const arg_list options(args.begin(), std::ranges::find_if(args, asks_for_help));
    const char* const to_create = args_value(options, "-cf");
    const char* const to_extract = args_value(options, "-xf");
    if (options.size() != args.size() || (!to_create && !to_extract)) {
        os::write_standard_output(format(
            "usage:%s [-cf <file name> 'create jcab file'] [-xf <file name> 'decode jcab file'] [-h 'help'] \r\n",
            args.empty() ? "jcab" : args.front()));
    }
    if (to_create) return create(args, to_create);
    return to_extract ? extract(args, to_extract) : 0;
}

}  // namespace jme
