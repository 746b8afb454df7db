// Duktape throws with longjmp, which runs no destructor. So a native function first converts its arguments, which can
// run script, and only then makes C++ objects.
#include "jme_host/page_script.h"

#include <duktape.h>

#include <cstdio>
#include <cstdlib>

#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "platforms/api/file.h"

namespace jme {
namespace {

constexpr int script_error_exit = 1;
// Bounds the wait when no timer is near; a wake of the desktop ends it sooner.
constexpr uint32_t longest_wait_ms = 60'000;

/// Duktape encodes the two halves of a surrogate pair one by one.
void push_text(duk_context* heap, std::string_view text) {
    // For example, U+1F600 becomes the units d83d and de00 with three bytes each, where plain
    // UTF-8 has four bytes in all.
    std::string units;
    for (const char16_t unit : unicode_str_create(text)) append_utf8(units, unit);
    duk_push_lstring(heap, units.data(), units.size());
}

/// The value at `index` must be a string.
std::string text_at(duk_context* heap, duk_idx_t index) {
    // The way back from push_text: the units are gathered first, so that the final conversion sees
    // both halves of a pair together. A code point that does not fit one unit becomes U+FFFD.
    std::u16string units;
    const auto append = [](void* text, duk_codepoint_t unit) {
        *static_cast<std::u16string*>(text) += unit <= 0xffff ? static_cast<char16_t>(unit) : u'\ufffd';
    };
    duk_decode_string(heap, index, append, &units);
    return ansi_str_create(units);
}

/// As for a method of the control, an argument that is left out is an empty text.
void convert_to_text(duk_context* heap, duk_idx_t index) {
    // Without this, Duktape would turn the missing value into the text "undefined" or "null". The
    // index must count from the bottom of the stack, since the push moves what a negative one
    // refers to.
    if (duk_is_null_or_undefined(heap, index)) {
        duk_push_string(heap, "");
        duk_replace(heap, index);
    }
    duk_to_string(heap, index);
}

/// Only an Error knows where it comes from, so the place of any other value that is thrown is noted.
constexpr std::string_view note_place_of_throw = R"(
    Duktape.errThrow = function (value) {
        if (!(value instanceof Error)) {
            var place = Duktape.act(-3);
            Duktape.thrownAt = place && place.function.fileName + ":" + place.lineNumber;
        }
        return value;
    };)";

[[noreturn]] void on_fatal(void*, const char* message) {
    std::fprintf(stderr, "jme_host: %s\n", message);
    // Duktape does not allow a fatal handler to return, and the heap can no longer be used, so the
    // process ends without running destructors.
    std::_Exit(script_error_exit);
}

}  // namespace

/// The functions that the script sees. Those of timers lie in the heap's stash, as arrays with their arguments.
struct page_natives {
    static page_script& page_of(duk_context* heap) {
        // The page was given as user data when the heap was created, and is read back from there.
        // This works from the constructor on.
        duk_memory_functions functions;
        duk_get_memory_functions(heap, &functions);
        return *static_cast<page_script*>(functions.udata);
    }

    static page_binding& jme_of(duk_context* heap) {
        page_binding* const jme = page_of(heap).jme_;
        // Throws into the script and does not return, so the null pointer is not dereferenced. It
        // is null before load() and while the page is being destroyed.
        if (!jme) (void)duk_generic_error(heap, "the control is gone");
        return *jme;
    }

    static duk_ret_t chl_create(duk_context* heap) {
        convert_to_text(heap, 0);
        page_binding& jme = jme_of(heap);
        duk_push_int(heap, jme.chl_create(text_at(heap, 0)));
        return 1;
    }

    static duk_ret_t ctrl(duk_context* heap) {
        // An id that is left out converts to 0. The conversions may call script, so they come
        // before the binding is looked up.
        const int32_t chl_id = duk_to_int32(heap, 0);
        convert_to_text(heap, 1);
        convert_to_text(heap, 2);
        page_binding& jme = jme_of(heap);
        push_text(heap, jme.ctrl(chl_id, text_at(heap, 1), text_at(heap, 2)));
        return 1;
    }

    static duk_ret_t chl_destroy(duk_context* heap) {
        const int32_t chl_id = duk_to_int32(heap, 0);
        duk_push_int(heap, jme_of(heap).chl_destroy(chl_id));
        return 1;
    }

    static duk_ret_t log(duk_context* heap) {
        // The separator goes below the arguments, where duk_join expects it. Without arguments
        // nothing is joined and an empty line is written.
        duk_push_string(heap, " ");
        duk_insert(heap, 0);
        duk_join(heap, duk_get_top(heap) - 1);
        os::write_standard_output(text_at(heap, -1) + '\n');
        return 0;
    }

    static duk_ret_t close(duk_context* heap) {
        // Just records the code: the calling script runs on to its end, and a code that is left
        // out counts as 0.
        page_of(heap).close(duk_to_int32(heap, 0));
        return 0;
    }

    template <bool repeats>
    static duk_ret_t set_timer(duk_context* heap) {
        // The function and its arguments go into the stash as an array under the timer's id, while
        // timers_ holds the time, id and period. Both halves must be kept in step.
        duk_require_callable(heap, 0);
        if (duk_get_top(heap) < 2) duk_push_int(heap, 0);
        // A negative delay becomes 0. An interval gets at least 1 ms, or run_timers() could find
        // it due again within the same round and keep firing it.
        const auto delay = static_cast<uint32_t>(std::max(duk_to_int32(heap, 1), repeats ? 1 : 0));
        // Closes the gap between function and arguments: setTimeout(f, 10, 1, 2) is stored as [f,
        // 1, 2].
        duk_remove(heap, 1);

        page_script& page = page_of(heap);
        const uint32_t id = ++page.last_timer_id_;
        const duk_idx_t count = duk_get_top(heap);
        duk_push_heap_stash(heap);
        duk_push_array(heap);
        for (duk_idx_t i = 0; i < count; ++i) {
            duk_dup(heap, i);
            duk_put_prop_index(heap, -2, static_cast<duk_uarridx_t>(i));
        }
        duk_put_prop_index(heap, -2, id);
        // Entered once the array is in the stash, so an error while building it leaves no timer
        // without its function.
        page.timers_.emplace(tick_ms() + delay, page_script::timer{id, repeats ? std::optional(delay) : std::nullopt});
        duk_push_uint(heap, id);
        return 1;
    }

    static duk_ret_t clear_timer(duk_context* heap) {
        const uint32_t id = duk_to_uint32(heap, 0);
        page_of(heap).forget_timer(id);
        return 0;
    }

    /// Calls the first element of the array on the stack with the others.
    static duk_ret_t call_timer(duk_context* heap, void*) {
        // Runs under duk_safe_call, so that errors in unpacking the array are caught as well as
        // those of the function.
        const duk_idx_t call = duk_get_top_index(heap);
        const auto count = static_cast<duk_idx_t>(duk_get_length(heap, call));
        // A timer may have more arguments than the stack has room reserved for.
        duk_require_stack(heap, count);
        for (duk_idx_t i = 0; i < count; ++i) duk_get_prop_index(heap, call, static_cast<duk_uarridx_t>(i));
        // The function itself is one of the elements, so [f, 1, 2] is a call with two arguments.
        duk_call(heap, count - 1);
        return 1;
    }

    static void install(duk_context* heap, std::span<const std::string> arguments) {
        // A fixed count makes Duktape fill up missing arguments with undefined, so the natives can
        // rely on those indexes; DUK_VARARGS leaves the stack as the script called. The empty
        // entry ends the list.
        static constexpr duk_function_list_entry window[] = {{"setTimeout", set_timer<false>, DUK_VARARGS},
                                                             {"setInterval", set_timer<true>, DUK_VARARGS},
                                                             {"clearTimeout", clear_timer, 1},
                                                             {"clearInterval", clear_timer, 1},
                                                             {"close", close, 1},
                                                             {}};
        static constexpr duk_function_list_entry console[] = {{"log", log, DUK_VARARGS}, {}};
        static constexpr duk_function_list_entry jme[] = {
            {"chl_create", chl_create, 1}, {"ctrl", ctrl, 3}, {"chl_destroy", chl_destroy, 1}, {}};

        // The global object is its own "window", so setTimeout and window.setTimeout are the same,
        // and a global function on_event is also window.on_event.
        duk_push_global_object(heap);
        duk_put_function_list(heap, -1, window);
        duk_put_global_string(heap, "window");
        // The plus turns arrays of different lengths into plain pointers, which gives both pairs
        // the same type.
        for (const auto& [name, functions] : {std::pair("console", +console), std::pair("jme", +jme)}) {
            duk_push_object(heap);
            duk_put_function_list(heap, -1, functions);
            duk_put_global_string(heap, name);
        }
        duk_push_array(heap);
        for (duk_uarridx_t index = 0; const std::string& argument : arguments) {
            push_text(heap, argument);
            duk_put_prop_index(heap, -2, index++);
        }
        duk_put_global_string(heap, "args");
    }
};

page_script::page_script(std::span<const std::string> arguments)
    : heap_(duk_create_heap(nullptr, nullptr, nullptr, this, on_fatal)) {
    if (!heap_) throw std::bad_alloc();
    page_natives::install(heap_, arguments);
    // Has to run before the page's script, so that values thrown there have their place noted.
    evaluate(note_place_of_throw, "jme_host");
}

page_script::~page_script() {
    // A finalizer that calls the control gets a script error from jme_of, instead of reaching a
    // binding that may be gone already.
    jme_ = nullptr;  // finalizers run now
    duk_destroy_heap(heap_);
}

void page_script::load(page_binding& jme, std::string_view source, std::string_view name) {
    // Set before the evaluation, as the script's top level may already call the control. The
    // binding must last as long as scripts are run.
    jme_ = &jme;
    evaluate(source, name);
}

void page_script::run(std::string_view source) {
    evaluate(source, "event");
}

void page_script::close(int exit_code) {
    // The first code stays: after window.close(3), the closing of the window with 0 changes
    // nothing. An uncaught error is stronger and overwrites it in take_result().
    if (!exit_code_) exit_code_ = exit_code;
}

void page_script::evaluate(std::string_view source, std::string_view name) {
    // Once the page is closed, events that are still queued run no more script.
    if (exit_code_) return;
    push_text(heap_, name);
    const int status = duk_pcompile_lstring_filename(heap_, DUK_COMPILE_SHEBANG, source.data(), source.size());
    // Compiling leaves either the function or the error on the stack, and the call replaces the
    // function by its result or error. Either way there is one value for take_result() to pop.
    take_result(status == DUK_EXEC_SUCCESS ? duk_pcall(heap_, 0) : status);
}

void page_script::take_result(int status) {
    if (status != DUK_EXEC_SUCCESS) {
        // Asked first, because the next call replaces the value on the stack by its text.
        const bool knows_place = duk_is_error(heap_, -1);
        std::fprintf(stderr, "jme_host: uncaught %s\n", duk_safe_to_stacktrace(heap_, -1));
        if (!knows_place) {
            // For a thrown value that is no Error, there is no stack trace; errThrow has noted its
            // place here.
            duk_peval_string(heap_, "Duktape.thrownAt");
            std::fprintf(stderr, "    at %s\n", duk_safe_to_string(heap_, -1));
            duk_pop(heap_);
        }
        exit_code_ = script_error_exit;
    }
    duk_pop(heap_);
}

void page_script::forget_timer(uint32_t id) {
    // An unknown id, or that of a timer which has already fired, matches nothing and does no harm
    // here or in the stash.
    std::erase_if(timers_, [id](const auto& entry) { return entry.second.id == id; });
    duk_push_heap_stash(heap_);
    duk_del_prop_index(heap_, -1, id);
    duk_pop(heap_);
}

void page_script::fire(const timer& due) {
    duk_push_heap_stash(heap_);
    duk_get_prop_index(heap_, -1, due.id);
    if (due.period) {
        // Entered again before the call, so that the function can clear its own interval. The
        // period counts from now and not from the time it was due, so a late interval does not
        // catch up with a burst.
        timers_.emplace(tick_ms() + *due.period, due);
    } else {
        // The array stays alive through its reference on the stack until the call is over.
        duk_del_prop_index(heap_, -2, due.id);
    }
    // Leaves the array alone on top, as the one argument of the safe call, which puts one result
    // or error in its place.
    duk_remove(heap_, -2);
    take_result(duk_safe_call(heap_, page_natives::call_timer, nullptr, 1, 1));
}

uint32_t page_script::run_timers() {
    // Timers that are set meanwhile wait for the next round, so that events get their turn.
    const uint64_t start = tick_ms();
    // Ids rise with each timer set, so a greater one marks a timer that was set during this round.
    // An interval keeps its id, but its new time lies after the start.
    const uint32_t last_id = last_timer_id_;
    while (!exit_code_ && !timers_.empty()) {
        // Copied and erased before firing, since the function may set and clear timers and so
        // change the container.
        const auto [time, due] = *timers_.begin();
        if (time > start || due.id > last_id) break;
        timers_.erase(timers_.begin());
        fire(due);
    }
    const uint64_t now = tick_ms();
    if (timers_.empty()) return longest_wait_ms;
    // The time is read anew, as the functions took some. A timer that is overdue gives 0, one due
    // in 250 ms gives 250, and one beyond a minute gives 60000, after which the caller asks again.
    return static_cast<uint32_t>(std::clamp(timers_.begin()->first, now, now + longest_wait_ms) - now);
}

}  // namespace jme
