#include "jmedia/plugin.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {

int media_channel_handler::create(const ctx_event& event) {
    // Leaves the stage "creating" also when `on_create` throws.
    int result = -1;
    try {
        result = on_create(event);
    } catch (const std::exception& error) {
        JME_ERR("on_create(%s) failed with exception[%s].", channel_->describe().c_str(), error.what());
    }
    if (std::exchange(stage_, stage::running) == stage::destroyed_while_creating) {
        ctx_event deferred = event;
        deferred.name = "destroy";
        destroy(deferred);
    }
    return result;
}

void media_channel_handler::destroy(const ctx_event& event) {
    if (stage_ == stage::creating) {
        stage_ = stage::destroyed_while_creating;
        return;
    }
    stage_ = stage::ended;
    on_destroy(event);
}

int media_channel_handler::dispatch(const ctx_event& event) {
    if (stage_ == stage::ended) return 0;
    if (event.name == "link") return on_link(event);
    if (event.name == "ctrl") return on_ctrl(event);

    auto* const ostream = event.target_as<media_ostream>();
    if (event.name == "create") return ostream ? on_ostream_create(*ostream, event) : 0;
    if (ostream) {
        on_ostream_destroy(*ostream, event);
    } else if (auto* const istream = event.target_as<media_istream>()) {
        on_istream_destroy(*istream, event);
    } else {
        destroy(event);
    }
    return 0;
}

media_ref<media_channel_class> media_plugin::register_class(media_channel_class_desc desc, handler_maker make) {
    desc.channel_on_event = [make = std::move(make)](media_channel& channel, const ctx_event& event) {
        if (event.name == "create" && event.target == &channel) {
            const media_channel_origin origin{channel, channel.factory().state.get<media_plugin>()};
            if (!origin.plugin) return -1;
            const auto handler = make(origin);
            channel.state.set(handler);
            return handler->create(event);
        }
        const auto handler = channel.state.get<media_channel_handler>();
        return handler ? handler->dispatch(event) : 0;
    };
    if (desc.in_types.starts_with("pack:")) {
        desc.channel_on_write = [](media_channel& channel, media_istream& istream, const media_sample& sample,
                                   const ctx_event& event) {
            const auto handler = channel.state.get<media_channel_handler>();
            return handler ? handler->on_write(istream, sample, event) : 0;
        };
    }

    const std::string name = desc.name;
    auto channel_class = media_channel_class_create(*factory_, std::move(desc), nullptr);
    if (!channel_class) {
        JME_ERR("%s_factory_on_register() failed when media_channel_class_create(%s).", factory_->name.c_str(),
                name.c_str());
    }
    return channel_class;
}

int media_plugin::command(media_factory& factory, const ctx_event& event) {
    const auto report = [&](int result, const char* reason) {
        if (result != 0) {
            JME_ERR("%s_factory_entry(event[%s]) %s.", factory.name.c_str(), event.describe().c_str(), reason);
        }
        return result;
    };
    // There is none when its constructor threw; "stop" and "destroy" come all the same.
    const auto plugin = factory.state.get<media_plugin>();
    if (event.name == "create") {
        return report(plugin ? plugin->on_create(event.params ? *event.params : factory.module().params) : -1,
                      "failed when create|register");
    }
    if (event.name == "start") return report(plugin ? plugin->start() : -1, "failed");
    if (event.name == "stop") {
        if (plugin) plugin->stop();
        return 0;
    }
    if (event.name == "destroy") {
        if (plugin) plugin->on_destroy();
        return 0;
    }
    return report(-1, event.name.empty() ? "invalid param" : "unknown command");
}

void media_plugin::set_worker(std::string wait_name, std::function<int()> wait, std::function<void()> wake) {
    wait_name_ = std::move(wait_name);
    wait_ = std::move(wait);
    wake_ = std::move(wake);
}

int media_plugin::start() {
    if (const int result = on_start(); result != 0 || !wait_) return result;
    running_ = true;
    worker_ = jthread_create([self = shared_from_this()] { self->work(); });
    if (worker_) return 0;
    JME_ERR("%s_factory_on_start() failed when invoke thread_create().", factory_->name.c_str());
    return -1;
}

void media_plugin::stop() {
    running_ = false;
    if (worker_ && wake_) wake_();
    worker_.join();
    on_stop();
}

void media_plugin::work() {
    while (running_) {
        try {
            if (wait_() == 0) continue;
            JME_ERR("%s_thread_factory() failed when invoke %s().", factory_->name.c_str(), wait_name_.c_str());
            return;
        } catch (const std::exception& error) {
            // One peer's message must not end the protocol for all the others.
            JME_ERR("%s_thread_factory() failed with exception[%s].", factory_->name.c_str(), error.what());
        }
    }
}

}  // namespace jme
