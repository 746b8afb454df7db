// The two bases of a plug-in: one object for its factory, and one for each channel. docs/media-graph.md has a whole
// example.
//
//     class fecho final : public media_plugin {
//         using media_plugin::media_plugin;
//         int on_create(const media_params&) override {
//             return add_class<echo_channel>("echo", "pack:audio/pcm", "pack:audio/pcm") ? 0 : -1;
//         }
//     };
//     int fecho_factory_entry(media_factory& factory, const ctx_event& event) {
//         return media_plugin::entry<fecho>(factory, event);
//     }
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jcore/sys/jthread.h"
#include "jmedia/module.h"

namespace jme {

class media_plugin;

/// What a handler is constructed from; it only passes this on to its base.
struct media_channel_origin {
    media_channel& channel;
    std::shared_ptr<media_plugin> plugin;
};

/// The state and behaviour of one channel. Every hook runs under the channel's event lock and returns 0 for success.
///
/// A call that is given the event opens that lock, and other hooks may run meanwhile, `on_destroy` among them. The
/// handler stays allocated until the last hook has returned; after such a call, test `alive()` before using anything
/// that `on_destroy` gives up. What only needs freeing is best left to the destructor.
///
/// Other threads keep `weak_self()` and come in through `media_channel_call(handler->channel(), ...)`.
class media_channel_handler : public std::enable_shared_from_this<media_channel_handler> {
public:
    explicit media_channel_handler(const media_channel_origin& origin)
        : plugin_(origin.plugin), channel_(&origin.channel) {}
    media_channel_handler(const media_channel_handler&) = delete;
    media_channel_handler& operator=(const media_channel_handler&) = delete;
    virtual ~media_channel_handler() = default;

    media_channel& channel() const { return *channel_; }
    bool alive() const { return channel_->alive(); }

    /// The handler of a channel of one of these classes. Null before its "create", after its "destroy", and when it is
    /// not a `Handler`.
    template <class Handler>
    static std::shared_ptr<Handler> of(const media_channel& channel) {
        return std::dynamic_pointer_cast<Handler>(channel.state.get<media_channel_handler>());
    }

protected:
    /// The first hook. Nothing is linked into the channel automatically until it has returned. A failure destroys the
    /// channel.
    virtual int on_create(const ctx_event&) { return 0; }

    /// Once, and never before `on_create` has returned, whatever that returned. The streams are dead by now.
    virtual void on_destroy(const ctx_event&) {}

    /// The sub is "check" (non-zero refuses), "linked" or "unlinked". The target is this channel's stream and the
    /// source is the other end.
    virtual int on_link(const ctx_event&) { return 0; }

    /// The sub is the control's name.
    virtual int on_ctrl(const ctx_event&) { return 0; }

    virtual int on_write(media_istream&, const media_sample&, const ctx_event&) { return 0; }

    /// Runs inside `media_ostream_create`, before the stream is offered to anyone; the event has that call's
    /// parameters.
    virtual int on_ostream_create(media_ostream&, const ctx_event&) { return 0; }
    virtual void on_ostream_destroy(media_ostream&, const ctx_event&) {}
    virtual void on_istream_destroy(media_istream&, const ctx_event&) {}

    /// The plug-in that registered the class. It stays allocated as long as the handler does.
    template <class Plugin>
    Plugin& plugin() const {
        return static_cast<Plugin&>(*plugin_);
    }

    /// Not from the constructor.
    template <class Handler>
    std::shared_ptr<Handler> self() {
        return std::static_pointer_cast<Handler>(shared_from_this());
    }
    template <class Handler>
    std::weak_ptr<Handler> weak_self() {
        return self<Handler>();
    }

private:
    friend media_plugin;

    enum class stage { creating, destroyed_while_creating, running, ended };

    int create(const ctx_event& event);
    void destroy(const ctx_event& event);
    int dispatch(const ctx_event& event);

    const std::shared_ptr<media_plugin> plugin_;
    const media_ref<media_channel> channel_;
    stage stage_ = stage::creating;
};

/// The state and behaviour of one factory. Its hooks run on the thread that creates or destroys the factory, under no
/// lock; `on_stop` and `on_destroy` also follow a failure. Its handlers and its worker keep it allocated, so what they
/// use belongs in members that only the destructor frees.
class media_plugin : public std::enable_shared_from_this<media_plugin> {
public:
    /// How long a worker that has nothing due may wait, so that an idle engine sleeps.
    static constexpr uint32_t idle_wait_ms = 250;

    explicit media_plugin(media_factory& factory) : factory_(&factory) {}
    media_plugin(const media_plugin&) = delete;
    media_plugin& operator=(const media_plugin&) = delete;
    virtual ~media_plugin() = default;

    media_factory& factory() const { return *factory_; }

    /// The whole body of a factory entry. An unknown command is logged and gives -1.
    template <class Plugin>
    static int entry(media_factory& factory, const ctx_event& event) {
        if (event.name == "create") {
            factory.state.set(std::shared_ptr<media_plugin>(std::make_shared<Plugin>(factory)));
        }
        return command(factory, event);
    }

protected:
    /// Reads the module's settings and adds the classes.
    virtual int on_create(const media_params& params) = 0;

    /// Before the worker starts, and after it has ended.
    virtual int on_start() { return 0; }
    virtual void on_stop() {}

    /// After the channels have been destroyed.
    virtual void on_destroy() {}

    /// Registers a class whose channels each get a `Handler(origin, arguments...)`. The class takes samples when its
    /// input protocol is "pack". Null, and logged, on failure.
    template <class Handler, class... Arguments>
    media_ref<media_channel_class> add_class(std::string name, std::string in_types, std::string out_types,
                                             const Arguments&... arguments) {
        return register_class(
            {std::move(name), std::move(in_types), std::move(out_types)},
            [=](const media_channel_origin& origin) { return std::make_shared<Handler>(origin, arguments...); });
    }

    /// From `on_create`: has one thread call `wait` again and again from "start" to "stop". Each call should return
    /// within some 10 ms while the plug-in has work. One with `wake` may wait up to `idle_wait_ms` when it has none:
    /// "stop" calls `wake` from another thread to end that wait. A result other than 0 is logged under `wait_name` and
    /// ends the thread; an exception is only logged.
    void set_worker(std::string wait_name, std::function<int()> wait, std::function<void()> wake = {});

private:
    using handler_maker = std::function<std::shared_ptr<media_channel_handler>(const media_channel_origin&)>;

    static int command(media_factory& factory, const ctx_event& event);
    media_ref<media_channel_class> register_class(media_channel_class_desc desc, handler_maker make);
    int start();
    void stop();
    void work();

    const media_ref<media_factory> factory_;
    std::string wait_name_;
    std::function<int()> wait_;
    std::function<void()> wake_;
    std::atomic<bool> running_ = false;
    jthread worker_;
};

}  // namespace jme
