// wire: the thin layer over libzmq that both programs use. RAII handles for a
// context and a socket, the one place that sets linger and timeouts, and
// whole-message send and receive.
#pragma once

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "transfer_defines.h"

namespace wire {

// The least a worker's --max-request may be. libzmq holds the connection
// handshake to the same limit, so below about 40 bytes no client gets
// through at all; a floor with room to spare.
inline constexpr int64_t LEAST_MAX_REQUEST = 4096;

class context {
public:
    context() : h_(zmq_ctx_new()) {}
    ~context() { term(); }
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    explicit operator bool() const { return h_ != nullptr; }
    void *get() const { return h_; }
    // ZMQ_IO_THREADS, ZMQ_MAX_SOCKETS: only before the first socket is made.
    bool set(int option, int value) { return h_ && zmq_ctx_set(h_, option, value) == 0; }
    // Waits, within each socket's linger, for queued messages to go out.
    // Every socket of the context must be closed first.
    void term() {
        if (h_) zmq_ctx_term(h_);
        h_ = nullptr;
    }

private:
    void *h_;
};

// One received message, held where libzmq put it.
class message {
public:
    message() { zmq_msg_init(&msg_); }
    ~message() { zmq_msg_close(&msg_); }
    message(const message &) = delete;
    message &operator=(const message &) = delete;

    zmq_msg_t *get() { return &msg_; }
    // Lets go of the bytes now, as the destructor would.
    void release() {
        zmq_msg_close(&msg_);
        zmq_msg_init(&msg_);
    }
    std::string_view view() { return {static_cast<const char *>(zmq_msg_data(&msg_)), zmq_msg_size(&msg_)}; }

private:
    zmq_msg_t msg_;
};

class socket {
public:
    socket() = default;
    socket(context &ctx, int type) : h_(ctx ? zmq_socket(ctx.get(), type) : nullptr) {}
    ~socket() { close(); }
    socket(socket &&other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    socket &operator=(socket &&other) noexcept {
        if (this != &other) {
            close();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }

    explicit operator bool() const { return h_ != nullptr; }
    void *get() const { return h_; }
    void close() {
        if (h_) zmq_close(h_);
        h_ = nullptr;
    }

    // How long closing (and so the context's teardown) may wait to deliver
    // what is still queued; 0 drops it at once.
    bool set_linger(int ms) { return zmq_setsockopt(h_, ZMQ_LINGER, &ms, sizeof ms) == 0; }
    // Bounds every send and receive; -1 waits for ever.
    bool set_timeout(int ms) {
        return zmq_setsockopt(h_, ZMQ_SNDTIMEO, &ms, sizeof ms) == 0 &&
               zmq_setsockopt(h_, ZMQ_RCVTIMEO, &ms, sizeof ms) == 0;
    }
    // Incoming messages longer than bytes are refused before any memory
    // is taken for them: libzmq drops the connection that sent one.
    bool set_max_message(int64_t bytes) { return zmq_setsockopt(h_, ZMQ_MAXMSGSIZE, &bytes, sizeof bytes) == 0; }
    // How many incoming messages may wait per connection before libzmq
    // stops reading from it.
    bool set_receive_queue(int messages) { return zmq_setsockopt(h_, ZMQ_RCVHWM, &messages, sizeof messages) == 0; }
    // How many outgoing messages may wait per connection; past that a
    // router socket drops what it is given for that connection, unless its
    // routing is mandatory.
    bool set_send_queue(int messages) { return zmq_setsockopt(h_, ZMQ_SNDHWM, &messages, sizeof messages) == 0; }
    // A router socket whose message cannot go (its connection gone, or its
    // queue full) fails the send, with EHOSTUNREACH or EAGAIN, where it
    // dropped the message without a word.
    bool set_mandatory_routing() {
        int on = 1;
        return zmq_setsockopt(h_, ZMQ_ROUTER_MANDATORY, &on, sizeof on) == 0;
    }
    // Reads what libzmq's own threads have told this socket so far (among
    // it, how far its connections' queues were read), without waiting:
    // asking for its events does that.
    bool take_notes() {
        int events = 0;
        size_t size = sizeof events;
        return zmq_getsockopt(h_, ZMQ_EVENTS, &events, &size) == 0;
    }
    // Pings a connected peer every interval_ms and drops the connection
    // when nothing came back within timeout_ms, so that a peer that
    // vanished or froze shows as a disconnect.
    bool set_heartbeat(int interval_ms, int timeout_ms) {
        return zmq_setsockopt(h_, ZMQ_HEARTBEAT_IVL, &interval_ms, sizeof interval_ms) == 0 &&
               zmq_setsockopt(h_, ZMQ_HEARTBEAT_TIMEOUT, &timeout_ms, sizeof timeout_ms) == 0;
    }
    // Lets the socket use IPv6 addresses (libzmq takes IPv4 only otherwise).
    bool set_ipv6() {
        int on = 1;
        return zmq_setsockopt(h_, ZMQ_IPV6, &on, sizeof on) == 0;
    }
    // How long the handshake of a new connection may take before libzmq
    // drops it (its own default is 30 s); heartbeats start only after it.
    bool set_handshake_timeout(int ms) { return zmq_setsockopt(h_, ZMQ_HANDSHAKE_IVL, &ms, sizeof ms) == 0; }
    // How many new connections the kernel queues for a bound socket to
    // accept (libzmq's default is 100); set before binding.
    bool set_backlog(int connections) {
        return zmq_setsockopt(h_, ZMQ_BACKLOG, &connections, sizeof connections) == 0;
    }
    // flags: ZMQ_SNDMORE when another part of the same message follows.
    bool send(std::string_view bytes, int flags = 0) { return zmq_send(h_, bytes.data(), bytes.size(), flags) != -1; }
    // Whether the part just received has more parts after it.
    bool more() const {
        int more = 0;
        size_t size = sizeof more;
        return zmq_getsockopt(h_, ZMQ_RCVMORE, &more, &size) == 0 && more;
    }
    // Sends bytes, which owner keeps alive, without copying them; libzmq
    // lets go of its share once they are sent, so the same bytes can be
    // sent again.
    bool send_shared(std::shared_ptr<const void> owner, std::string_view bytes) {
        auto *share = new (std::nothrow) std::shared_ptr<const void>(std::move(owner));
        if (!share) {
            errno = ENOMEM;
            return false;
        }
        zmq_msg_t msg;
        auto release = [](void *, void *hint) { delete static_cast<std::shared_ptr<const void> *>(hint); };
        if (zmq_msg_init_data(&msg, const_cast<char *>(bytes.data()), bytes.size(), release, share) != 0) {
            delete share;
            return false;
        }
        if (zmq_msg_send(&msg, h_, 0) == -1) {
            zmq_msg_close(&msg);
            return false;
        }
        return true;
    }
    bool recv(message &msg, int flags = 0) { return zmq_msg_recv(msg.get(), h_, flags) != -1; }
    // Receives one message whole, whatever its length.
    bool recv(std::string &out) {
        message msg;
        if (!recv(msg)) return false;
        out.assign(msg.view());
        return true;
    }

private:
    void *h_ = nullptr;
};

// The connection events of one socket (ZMQ_EVENT_CONNECTED, ...), read
// through an inproc pair socket of the same context. Costs two sockets
// beside the watched one. libzmq's I/O thread blocks on an event that
// nobody can take, so stop() before the watched socket is closed.
class monitor {
public:
    monitor() = default;
    // False (errno set) when the pair sockets could not be made.
    bool watch(context &ctx, socket &watched, int events) {
        static std::atomic<unsigned long> serial{0};
        char endpoint[48];
        std::snprintf(endpoint, sizeof endpoint, "inproc://wire-monitor-%lu", serial++);
        if (zmq_socket_monitor(watched.get(), endpoint, events) != 0) return false;
        pair_ = socket(ctx, ZMQ_PAIR);
        if (pair_ && pair_.set_linger(0) && zmq_connect(pair_.get(), endpoint) == 0) return true;
        int err = errno;
        zmq_socket_monitor(watched.get(), nullptr, 0);
        pair_.close();
        errno = err;
        return false;
    }
    void *get() const { return pair_.get(); }
    // Ends the watch: no event is sent any more, then the pair goes.
    void stop(socket &watched) {
        if (pair_ && watched) zmq_socket_monitor(watched.get(), nullptr, 0);
        pair_.close();
    }
    // The next event that has arrived, or 0 when none has; value, when
    // given, gets the event's value (an error code for a failure).
    int next_event(uint32_t *value = nullptr) {
        message head;
        if (!pair_.recv(head, ZMQ_DONTWAIT)) return 0;
        uint16_t event = 0;
        if (head.view().size() >= sizeof event) std::memcpy(&event, head.view().data(), sizeof event);
        if (value && head.view().size() >= sizeof event + sizeof *value) {
            std::memcpy(value, head.view().data() + sizeof event, sizeof *value);
        }
        // The second frame names the endpoint; only the event matters here.
        while (pair_.more()) {
            message rest;
            if (!pair_.recv(rest, ZMQ_DONTWAIT)) break;
        }
        return event;
    }

private:
    socket pair_;
};

// Fills buf from CONNECT_FORMAT or BIND_FORMAT; false for a port that is
// not a TCP port.
inline bool endpoint(const char *format, int port, char (&buf)[ENDPOINT_SIZE]) {
    if (port < MIN_PORT || port > MAX_PORT) return false;
    std::snprintf(buf, sizeof buf, format, port);
    return true;
}

}  // namespace wire
