/*
 * Turns the command line into host_options, or throws a usage_error whose text is meant for the
 * user. Two tables pair option names with members of the struct, so a further switch or text
 * option needs just a row; the size has a parser of its own. Options end at the first argument
 * without a leading dash, which names the script, and what follows belongs to the script unread.
 * Checks that concern several options wait until the options are read, so their order does not
 * matter.
 */
#include "jme_host/options.h"

#include <algorithm>

#include "jcore/json/json.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

namespace jme {

const char host_usage[] = R"(usage: jme_host [options] page.js [argument ...]

Runs a page's script against the control, as a browser would.

  --params JSON           the page's "jme_params"
  --host JSON             members merged into the container JSON (server ports, peer ids, canvas and speaker type)
  --engine                bind the three methods straight to the engine: no devices, no picture
  --size WxH              the control's rectangle (640x360)
  --headless              no window; the default where there is no display
  --snapshot F.bmp        on exit, write the picture last painted
  --camera pattern|F.y4m  a virtual camera in place of the real ones
  --mic tone|F.wav        a virtual microphone
  --speaker null|F.wav    a virtual speaker
  --help                  this text

The script sees window, args, console.log, setTimeout, setInterval, their clear functions, window.close(exit_code),
and the control as jme, with chl_create, ctrl and chl_destroy. Its event function is window.on_event.
)";

namespace {

// Inclusive, and for width and height alike.
constexpr uint32_t longest_side = 8192;

constexpr std::pair<std::string_view, bool host_options::*> switches[] = {{"--engine", &host_options::engine},
                                                                          {"--headless", &host_options::headless},
                                                                          {"--help", &host_options::help},
                                                                          {"-h", &host_options::help}};

// A text option that is given twice keeps its last value.
constexpr std::pair<std::string_view, std::string host_options::*> texts[] = {
    {"--params", &host_options::params}, {"--host", &host_options::host}, {"--snapshot", &host_options::snapshot},
    {"--camera", &host_options::camera}, {"--mic", &host_options::mic},   {"--speaker", &host_options::speaker}};

// Finds the member that belongs to an option name. An unknown name gives a null member pointer,
// which tests as false, so the caller can try one table after the other.
template <class Member, size_t count>
Member member_for(const std::pair<std::string_view, Member> (&table)[count], std::string_view option) {
    const auto* row = std::ranges::find(table, option, &std::pair<std::string_view, Member>::first);
    return row != std::end(table) ? row->second : nullptr;
}

os::extent parse_size(std::string_view text) {
    const auto side = [](std::string_view digits) {
        // Digits that do not parse become 0 and are refused together with a real 0. So "640x"
        // fails on its empty height.
        const uint32_t value = parse_unsigned<uint32_t>(digits).value_or(0);
        if (value == 0 || value > longest_side) throw usage_error(format("--size takes WxH, 1 to %u", longest_side));
        return static_cast<int32_t>(value);
    };
    // Has to run before the height is read, because it takes the width and the "x" off the front
    // of the text: "640x360" leaves "360".
    const int32_t width = side(take_until(text, "x"));
    return {width, side(text)};
}

// An empty text passes, as it is also what an option that was not given looks like. Valid JSON of
// another type, such as [1], is refused.
void require_object(const std::string& option, std::string_view json) {
    if (json.empty()) return;
    const json_ptr root = json_decode(json);
    if (!root || root->type != json_type::object) throw usage_error(option + " takes a JSON object");
}

}  // namespace

host_options parse_options(arg_list args) {
    host_options options;
    auto next = args.begin();
    // An empty argument begins with its terminating zero, not a dash, and so ends the options as
    // well.
    while (next != args.end() && **next == '-') {
        const std::string option = *next++;
        const auto value = [&] {
            // The value is whatever comes next, even if it looks like an option: "--params --help"
            // takes "--help" as the JSON.
            if (next == args.end()) throw usage_error(option + " needs a value");
            return *next++;
        };
        if (const auto flag = member_for(switches, option)) {
            options.*flag = true;
        } else if (const auto text = member_for(texts, option)) {
            options.*text = value();
        } else if (option == "--size") {
            options.size = parse_size(value());
        } else {
            throw usage_error("unknown option " + option);
        }
    }
    // Before the checks, so that help needs no script. An unknown option ahead of it or after it
    // has still thrown by now.
    if (options.help) return options;
    if (next == args.end()) throw usage_error("no script is named");
    if (options.engine && !options.snapshot.empty()) throw usage_error("--engine has no picture for --snapshot");
    require_object("--params", options.params);
    require_object("--host", options.host);
    // From "--headless page.js a -b" the script is page.js and its arguments are a and -b.
    options.script = *next++;
    options.arguments.assign(next, args.end());
    return options;
}

}  // namespace jme
