// RTMP client and server over TCP: what a user of the library includes.
//
// One thread drives a module by calling `rtmp_wait` in a loop, and the callbacks run on it; only "overload_warn" and
// "overload_discard" come on the thread that sends. Everything else may be called from any thread, and from inside a
// callback. One lock guards a module with its connections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "jcore/net/netx_listener.h"
#include "jrtmp/rtmp_conn.h"
#include "jrtmp/rtmp_types.h"

namespace jme {

/// How often a module looks at its clock for time-outs and rate checks. Waiting longer than this between them delays
/// those; waiting less only costs a scan of the poll set.
inline constexpr uint32_t rtmp_check_interval_ms = 100;

class rtmp_mod {
public:
    rtmp_mod(rtmp_params params, std::unique_ptr<netx_poll> poll);
    rtmp_mod(const rtmp_mod&) = delete;
    rtmp_mod& operator=(const rtmp_mod&) = delete;
    ~rtmp_mod() { rtmp_destroy(*this); }

    /// Stops listening and ends every connection, without "close". No `rtmp_wait` may be running on another thread.
    friend void rtmp_destroy(rtmp_mod& mod);

    /// One poll cycle. A failure costs only the connection that it concerns. It waits at most `timeout_ms` while the
    /// module has a connection or a listener at rest, whose checks the clock paces, and up to `idle_timeout_ms` when it
    /// has neither, as a new connection or `rtmp_wake` ends that wait.
    friend void rtmp_wait(rtmp_mod& mod, uint32_t timeout_ms, uint32_t idle_timeout_ms);

    /// Ends the wait that is running, or else the next one. Any thread.
    friend void rtmp_wake(rtmp_mod& mod) { mod.poll_->wake(); }

    /// Starts to play or publish `url`. A host name is looked up in the background, and one that is not found ends the
    /// connection with "close", as a server that cannot be reached does. `user` is bound before the first callback can
    /// come. Null for an invalid URL.
    friend rtmp_conn_ptr rtmp_create_conn(rtmp_mod& mod, rtmp_conn_type conn_type, std::string_view url,
                                          std::weak_ptr<void> user);

    /// Serves a socket that the caller has accepted.
    friend rtmp_conn_ptr rtmp_create_conn(rtmp_mod& mod, os::socket accepted);

private:
    friend class rtmp_conn;
    friend std::unique_ptr<rtmp_mod> rtmp_create(const rtmp_params& params, std::string* failure);

    /// With a socket, or with the lookup of a name whose address the connection waits for.
    template <class Start>
    rtmp_conn_ptr add_conn(Start start, rtmp_conn_type conn_type, rtmp_url_info url_info = {},
                           std::weak_ptr<void> user = {});
    void connect_resolved();
    void drop_conns();
    void accept_conns();
    bool make_room();
    void serve(const netx_event& event);
    bool defers_flush() const { return serving_on_ == std::this_thread::get_id(); }
    void flush_later(const rtmp_conn_ptr& conn) { unflushed_.push_back(conn); }
    void flush_deferred();
    void sweep();
    bool idle() const { return conns_.empty() && !listener_.resting(); }

    const std::shared_ptr<rtmp_shared> shared_;
    const std::unique_ptr<netx_poll> poll_;
    netx_listener listener_;
    const size_t capacity_;  ///< of connections, within the process's descriptors
    bool destroyed_ = false;

    /// By the id that their poll events carry, since an event may outlive its connection.
    std::map<uintptr_t, rtmp_conn_ptr> conns_;
    std::vector<uintptr_t> resolving_;  ///< the clients that wait for their servers' addresses
    uintptr_t last_id_ = 0;

    // The waiting thread's own. Sessions keep what they need of the input, so one buffer serves them all.
    std::vector<netx_event> events_;
    byte_vector receive_buffer_;
    uint32_t last_sweep_ = 0;

    /// What the waiting thread sends while it serves its events goes out once they are served: one read of a
    /// publisher often holds several messages, and each player then gets them in one write.
    std::thread::id serving_on_;
    std::vector<rtmp_conn_ptr> unflushed_;
};

/// Null without both callbacks, or when the port cannot be had; `failure`, when given, then says why in words for the
/// person who runs the server.
std::unique_ptr<rtmp_mod> rtmp_create(const rtmp_params& params, std::string* failure = nullptr);

}  // namespace jme
