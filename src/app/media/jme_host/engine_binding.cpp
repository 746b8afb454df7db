// The engine alone, for servers and relays.
#include "jcore/log/printf_ex.h"
#include "jme_host/binding.h"
#include "jme_x/page_control.h"
#include "jme_x/script_queue.h"

JME_LOG_TAG("app.media.jme_host.engine_binding");

namespace jme {
namespace {

// An event goes from on_event() into the queue, and from there to the page in update(). The script
// thus runs on the thread that calls update(), whichever thread the engine reports from.
class engine_binding final : public page_binding {
public:
    explicit engine_binding(binding_context& context)
        : desktop_(context.desktop), run_script_(std::move(context.run_script)) {
        // Queued before the engine exists, so that it lies ahead of whatever the engine reports,
        // even during mec_create.
        scripts_.push_ready();
        std::string failure;
        engine_ = mec_create({.on_event = [this](mec&, const mec_event& event) { on_event(event); },
                              .json = container_json(host_module, context.options.script, context.options.host)},
                             context.options.params, &failure);
        if (!engine_) throw start_failure("the engine", failure);
    }

    int32_t chl_create(std::string_view params) override { return mec_chl_create(*engine_, params); }
    int32_t chl_destroy(int32_t chl_id) override { return mec_chl_destroy(*engine_, chl_id); }
    std::string ctrl(int32_t chl_id, std::string_view method, std::string_view params) override {
        return mec_event_2_json(mec_ctrl(*engine_, chl_id, method, params));
    }

    // Goes on until the queue is empty, which includes events that the scripts themselves cause.
    void update() override {
        while (const std::optional<std::string> script = scripts_.pop()) run_script_(*script);
    }

private:
    void on_event(const mec_event& event) {
        // An event that finds the queue full is lost but for this log line. The desktop is woken
        // all the same, so that update() makes room.
        if (!scripts_.push_event(event)) {
            JME_ERR("on_event(type[%s]) failed: too many are pending.", event.type.c_str());
        }
        desktop_.wake();
    }

    os::desktop& desktop_;
    const std::function<void(std::string_view script)> run_script_;
    script_queue scripts_{event_function};
    // Declared last and so destroyed first: events that it reports while ending still find the
    // queue and the desktop.
    mec_handle engine_;
};

}  // namespace

std::unique_ptr<page_binding> bind_engine(binding_context context) {
    return std::make_unique<engine_binding>(context);
}

}  // namespace jme
