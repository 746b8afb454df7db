// The control in a window of its own.
#include <atomic>

#include "jcore/sys/file.h"
#include "jme_host/binding.h"
#include "jme_x/page_control.h"
#include "platforms/virtual/screen.h"

namespace jme {
namespace {

// Callbacks from the window and the control set a flag or forward a message; the painting itself
// is left to update() and finish(). The callbacks hold `this`, so the object must stay where it
// was built.
class control_binding final : public page_binding {
public:
    // The window comes first and the rectangle second, so the control knows its size when it is
    // activated. Throws when the window or the control does not start; the members built so far
    // are then destroyed.
    explicit control_binding(binding_context& context)
        : options_(context.options),
          desktop_(context.desktop),
          screen_(std::make_shared<memory_screen>(desktop_)),
          surface_(options_.size) {
        open_window(std::move(context.on_window_close));
        resize(options_.size);
        std::string failure;
        const bool active = control_.activate({.module = host_module,
                                               .url = options_.script,
                                               .params = options_.params,
                                               .on_event = event_function,
                                               .host = options_.host,
                                               .screen = screen_,
                                               .run_script = std::move(context.run_script),
                                               .redraw = [this](std::string_view reason) { redraw(reason); }},
                                              &failure);
        if (!active) throw start_failure("the control", failure);
    }

    int32_t chl_create(std::string_view params) override { return control_.chl_create(params); }
    int32_t chl_destroy(int32_t chl_id) override { return control_.chl_destroy(chl_id); }
    std::string ctrl(int32_t chl_id, std::string_view method, std::string_view params) override {
        return control_.ctrl(chl_id, method, params);
    }

    void update() override {
        control_.pump();
        // The flag is cleared before painting, not after, so a redraw that is asked for meanwhile
        // is kept for the next round.
        if (invalid_.exchange(false)) {
            control_.paint(surface_);
            surface_.show_in(*window_);
        }
        screen_->flush();
    }

    void finish() override {
        if (options_.snapshot.empty()) return;
        // Paints once more, as the last change may not have been through update(). A fullscreen
        // picture, if there is one, is saved in place of the control's rectangle.
        control_.paint(surface_);
        if (file_save(options_.snapshot, screen_->fullscreen_picture().value_or(surface_).bmp_file()) != 0) {
            throw std::runtime_error("cannot write " + options_.snapshot);
        }
    }

private:
    void open_window(std::function<void()> on_close) {
        os::window_listener listener{.on_message = [this](os::window_message message) { on_message(message); },
                                     .on_resize = [this](os::extent size) { resize(size); },
                                     .on_close = std::move(on_close)};
        std::string error;
        window_ = desktop_.open({options_.script + " - jme_host", options_.size, false, std::move(listener)}, error);
        if (!window_) throw std::runtime_error("cannot open a window: " + error);
    }

    void on_message(os::window_message message) {
        // Painting is put off to update(), so several paint messages between two rounds cost one
        // painting.
        if (message == os::window_message::paint) {
            invalid_ = true;
        } else {
            control_.send(message);
        }
    }

    // The picture and the rectangle must change together, since the control paints into the one by
    // the size of the other. The new picture is empty, hence the repaint.
    void resize(os::extent size) {
        surface_ = memory_picture(size);
        control_.set_rectangle({0, 0, size.width, size.height});
        invalid_ = true;
    }

    // Any reason wakes the desktop, because update() also pumps the control, but only "video"
    // needs a new painting. The flag is set before the wake, so that the round it starts sees it.
    void redraw(std::string_view reason) {
        if (reason == "video") invalid_ = true;
        desktop_.wake();
    }

    // A reference, so the options must outlive the binding.
    const host_options& options_;
    os::desktop& desktop_;
    const std::shared_ptr<memory_screen> screen_;
    memory_picture surface_;
    std::unique_ptr<os::window> window_;
    std::atomic<bool> invalid_ = true;
    // Declared last and so destroyed first, while the flag, window and screen that its callbacks
    // use still exist.
    page_control control_;
};

}  // namespace

// The context is a copy of the caller's, from which the constructor moves the callbacks.
std::unique_ptr<page_binding> bind_control(binding_context context) {
    return std::make_unique<control_binding>(context);
}

}  // namespace jme
