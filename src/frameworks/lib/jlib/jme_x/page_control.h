// What every host does with the page API, whatever its window system and script engine. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platforms/api/screen.h"

namespace jme {

struct page_control_desc {
    std::string module;    ///< the file name of the host's own module; updates are installed beside it
    std::string url;       ///< of the page
    std::string params;    ///< "jme_params"; empty stands for "{}"
    std::string on_event;  ///< "jme_on_event"
    std::string host;      ///< members to merge into the container JSON, or empty

    std::shared_ptr<os::screen_driver> screen;

    /// Runs a script in the page. It may call the control, and may close or destroy it.
    std::function<void(std::string_view script)> run_script;

    /// Asks for a `pump` (reason "event") or a `draw` ("video"). It comes from any thread, never after `close` has
    /// returned, and must neither call the control nor wait for the user-interface thread.
    std::function<void(std::string_view reason)> redraw;
};

/// One control on a page, used on the user-interface thread only. Until it is active it refuses the page's calls.
class page_control {
public:
    page_control() = default;
    page_control(const page_control&) = delete;
    page_control& operator=(const page_control&) = delete;
    ~page_control() { close(); }

    /// Creates the page API instance unless there is one, and tells it the rectangle. The start scripts wait for the
    /// next `pump`. False on failure; it may be tried again. `failure` as in `mec_create`.
    bool activate(page_control_desc desc, std::string* failure = nullptr);
    bool active() const { return page_ != nullptr; }

    /// Destroys the instance with its engine. Repeatable.
    void close();

    /// Where on its surface the control lies. May come before `activate`.
    void set_rectangle(const os::rectangle& area);

    /// Runs the queued scripts in order.
    void pump();

    /// Copies the picture to the control's rectangle on `target`, which is not kept.
    void paint(os::surface& target);

    /// `pump`, then `paint` unless a script has ended the control.
    void draw(os::surface& target);

    /// Forwards the mouse and the keyboard.
    void send(os::window_message message);

    /// The page's three methods.
    std::string ctrl(int32_t chl_id, std::string_view method, std::string_view params);
    int32_t chl_create(std::string_view params);
    int32_t chl_destroy(int32_t chl_id);

private:
    struct page;

    std::shared_ptr<page> page_;
    std::optional<os::rectangle> area_;
};

/// The container JSON of a host: its module, the page's URL and a bottom-up canvas, with `host` merged into it.
std::string container_json(std::string_view module, std::string_view url, std::string_view host);

}  // namespace jme
