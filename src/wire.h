// wire: the thin layer over libzmq that both programs use. RAII handles for a
// context and a socket, the one place that sets linger and timeouts, and
// whole-message send and receive.
#pragma once

#include <zmq.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "transfer_defines.h"

namespace wire {

class context {
public:
    context() : h_(zmq_ctx_new()) {}
    ~context() { term(); }
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    explicit operator bool() const { return h_ != nullptr; }
    void *get() const { return h_; }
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
    bool send(std::string_view bytes) { return zmq_send(h_, bytes.data(), bytes.size(), 0) != -1; }
    // Sends bytes without copying them; libzmq lets go of its share once
    // they are sent, so the same bytes can be sent again.
    bool send_shared(const std::shared_ptr<const std::string> &bytes) {
        auto *share = new (std::nothrow) std::shared_ptr<const std::string>(bytes);
        if (!share) return false;
        zmq_msg_t msg;
        auto release = [](void *, void *hint) { delete static_cast<std::shared_ptr<const std::string> *>(hint); };
        if (zmq_msg_init_data(&msg, const_cast<char *>(bytes->data()), bytes->size(), release, share) != 0) {
            delete share;
            return false;
        }
        if (zmq_msg_send(&msg, h_, 0) == -1) {
            zmq_msg_close(&msg);
            return false;
        }
        return true;
    }
    bool recv(message &msg) { return zmq_msg_recv(msg.get(), h_, 0) != -1; }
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

// Fills buf from CONNECT_FORMAT or BIND_FORMAT; false for a port that is
// not a TCP port.
inline bool endpoint(const char *format, int port, char (&buf)[ENDPOINT_SIZE]) {
    if (port < MIN_PORT || port > MAX_PORT) return false;
    std::snprintf(buf, sizeof buf, format, port);
    return true;
}

}  // namespace wire
