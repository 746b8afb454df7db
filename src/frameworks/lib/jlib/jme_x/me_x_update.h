// Self-update: the page feeds a signed package in chunks, and then has it installed. See docs/update.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jcore/json/json.h"
#include "jcore/text/args.h"

namespace jme {

/// These are the host's, or else the build's; never the page's.
struct update_settings {
    std::string module;  ///< the files are installed beside the loaded module of this name
    std::string url;
    std::string public_key;
};

update_settings read_update_settings(const json_node& container);

/// The script that opens the hidden update frame: for the first caller of a user's logon, if there is an address.
std::optional<std::string> claim_update_frame(const update_settings& settings);

enum update_error {
    update_param_invalid = -1,
    update_package_refused = -2,
    update_install_failed = -3,
    update_open_failed = -3,
    update_data_invalid = -6,
    update_write_failed = -7,
};

/// The control whose page feeds a package. Only its identity counts.
using update_owner = const void*;

/// Writes a chunk at byte `index` of the version's package. A process keeps one package at a time: the first chunk
/// of another version removes the one before. 0 or an `update_error`.
int update_set(update_owner owner, std::string_view version, int64_t index, std::string_view data);

/// Removes the package that the owner's page fed last and did not run. For the end of a control.
void update_forget(update_owner owner);

/// Verifies the version's package and installs those of the two files that it holds; an empty name selects the default.
/// A package that is refused is removed. 0 or an `update_error`.
int update_run(const update_settings& settings, std::string_view version, std::string_view xpcom,
               std::string_view activex);

/// The packager's command line: makes a signed package and its chunk scripts in the current directory. 0; -1 when the
/// package cannot be made, -2 when a chunk cannot be encoded, -3 when it cannot be written.
int jmex_update_cab_js_build(arg_list args);

}  // namespace jme
