// The host's command line.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "jcore/text/args.h"
#include "platforms/api/screen.h"

namespace jme {

struct usage_error : std::runtime_error {
    using runtime_error::runtime_error;
};

struct host_options {
    std::string params;
    std::string host;
    os::extent size{640, 360};
    std::string snapshot;
    std::string camera;
    std::string mic;
    std::string speaker;
    bool engine = false;
    bool headless = false;
    bool help = false;

    std::string script;
    std::vector<std::string> arguments;
};

extern const char host_usage[];

/// `args` are without the program's name. Throws `usage_error`.
host_options parse_options(arg_list args);

}  // namespace jme
