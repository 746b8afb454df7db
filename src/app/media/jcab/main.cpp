// The update packager; with -cf or -xf, the package utility. See docs/update.md.
#include "jcab/file_cab.h"
#include "jme_x/me_x_update.h"

int main(int argc, char** argv) {
    using namespace jme;
    const arg_list args(argv, static_cast<size_t>(argc));
    const auto has = [args](std::string_view option) { return args_find(args, option) >= 0; };

    if (argc < 2 || has("-h") || has("-help") || has("--help")) {
        // Both tools print their help here. A program may be started with argc 0, and then there
        // is no name to take from argv.
        const char* const help[] = {argc > 0 ? argv[0] : "jcab", "-h"};
        jmex_update_cab_js_build(help);
        return jcab_utils_entry(help);
    }
    const int result = has("-cf") || has("-xf") ? jcab_utils_entry(args) : jmex_update_cab_js_build(args);
    // POSIX keeps the low eight bits of an exit status, so a result of 256 would otherwise read as
    // success.
    return result == 0 ? 0 : 1;
}
