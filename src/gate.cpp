#include "gate.h"

#include <arpa/inet.h>
#include <linux/tcp.h>  // struct tcp_info with the byte counts (glibc's copy lacks them)
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "diag.h"

namespace gate {

namespace {

using clock = std::chrono::steady_clock;
// Where connections come from, for the fair share: an IPv4 address (as
// ::ffff:a.b.c.d), or the first 64 bits of an IPv6 one.
using source = std::array<uint8_t, 16>;

// How often connections still in their handshake are looked at without
// news of them: the worker's READY goes out after the access check, with
// no input to wake the watch.
constexpr auto SWEEP_EVERY = std::chrono::milliseconds(100);
constexpr int IDLE_POLL_MS = 250;
constexpr int EPOLL_BATCH = 256;
// The key of the wake-up descriptor in the epoll set, which no connection's
// key (its slot and descriptor) can be.
constexpr uint64_t WAKE_KEY = ~uint64_t(0);
// A note per interval at most, whatever the rate of dropped connections.
constexpr std::chrono::seconds NOTE_INTERVAL{5};
// A new connection is handed to libzmq only once its client has sent
// something (TCP_DEFER_ACCEPT): a client connects and sends its greeting at
// once, while a connection left idle stays in the kernel, holding no
// descriptor of the worker's, until the kernel gives up on it.
constexpr int DEFER_ACCEPT_S = 30;

struct conn {
    source from{};
    std::string from_text;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    bool in_handshake = true;
    std::list<uint64_t>::iterator where;  // in pending_[from], while in_handshake
};

uint64_t key_of(size_t slot, int fd) { return (uint64_t(slot) << 32) | uint32_t(fd); }
int fd_of(uint64_t key) { return int(uint32_t(key)); }

bool peer_of(int fd, sockaddr_storage &addr, socklen_t &len) {
    len = sizeof addr;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
}

void describe(const sockaddr_storage &addr, source &from, std::string &text) {
    from.fill(0);
    char buf[INET6_ADDRSTRLEN] = "an unknown address";
    if (addr.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(addr);
        from[10] = from[11] = 0xff;
        std::memcpy(&from[12], &a.sin_addr, 4);
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    } else if (addr.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(addr);
        bool mapped = IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
        std::memcpy(from.data(), &a.sin6_addr, mapped ? 16 : 8);
        inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
    text = buf;
}

// The bytes the worker has sent and received on fd, from the kernel.
bool byte_counts(int fd, uint64_t &sent, uint64_t &received) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    received = len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received
                   ? info.tcpi_bytes_received
                   : 0;
    // Sent, acknowledged or not (older kernels: acknowledged only).
    sent = len >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent ? info.tcpi_bytes_sent
                                                                                     : info.tcpi_bytes_acked;
    return true;
}

class watch_state {
public:
    explicit watch_state(const limits &l)
        : limits_(l),
          too_many_("tallyman", "dropped a connection still in its handshake: too many were, the most from its address",
                    "dropped %lu more connections still in their handshake, as too many were", NOTE_INTERVAL),
          too_much_text_one_("dropped a connection that sent more than " + std::to_string(l.handshake_bytes) +
                             " bytes before its handshake was done"),
          too_much_("tallyman", too_much_text_one_.c_str(),
                    "dropped %lu more connections that sent too much before their handshake was done",
                    NOTE_INTERVAL) {}

    bool start() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = WAKE_KEY;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return false;
        try {
            std::thread(&watch_state::serve, this).detach();
        } catch (const std::system_error &e) {
            errno = e.code().value();
            return false;
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return false;
        }
        return true;
    }

    bool add(wire::context &ctx, wire::socket &sock) {
        auto m = std::make_unique<wire::monitor>();
        if (!m->watch(ctx, sock, ZMQ_EVENT_LISTENING | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED)) return false;
        {
            std::lock_guard<std::mutex> lock(m_);
            try {
                incoming_.push_back(std::move(m));
            } catch (const std::bad_alloc &) {
                errno = ENOMEM;
                return false;
            }
        }
        // So that its events are read from the first.
        uint64_t one = 1;
        ssize_t ignored = write(wake_, &one, sizeof one);
        (void)ignored;
        return true;
    }

private:
    void serve() {
        std::vector<std::unique_ptr<wire::monitor>> monitors;  // by slot; null once its context ended
        std::vector<zmq_pollitem_t> items;
        std::vector<size_t> slot_of_item;
        auto next_sweep = clock::now() + SWEEP_EVERY;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_);
                for (auto &m : incoming_) monitors.push_back(std::move(m));
                incoming_.clear();
            }
            items.clear();
            slot_of_item.clear();
            for (size_t slot = 0; slot < monitors.size(); ++slot) {
                if (!monitors[slot]) continue;
                items.push_back({monitors[slot]->get(), 0, ZMQ_POLLIN, 0});
                slot_of_item.push_back(slot);
            }
            items.push_back({nullptr, epoll_, ZMQ_POLLIN, 0});
            int timeout = pending_total_ ? int(SWEEP_EVERY.count()) : IDLE_POLL_MS;
            int ready = zmq_poll(items.data(), int(items.size()), timeout);
            if (ready < 0 && errno == ETERM) {
                // A port's context is ending (its worker thread failed, or
                // "rip"): its pair socket must go for the end to complete.
                for (auto &m : monitors) {
                    if (!m) continue;
                    zmq_pollitem_t one{m->get(), 0, ZMQ_POLLIN, 0};
                    if (zmq_poll(&one, 1, 0) < 0 && errno == ETERM) m.reset();
                }
                continue;
            }
            if (ready < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            for (size_t i = 0; i + 1 < items.size(); ++i) {
                if (!(items[i].revents & ZMQ_POLLIN)) continue;
                size_t slot = slot_of_item[i];
                uint32_t fd = 0;
                for (int event; monitors[slot] && (event = monitors[slot]->next_event(&fd)) != 0;) {
                    if (event == ZMQ_EVENT_LISTENING) defer_accept(int(fd));
                    if (event == ZMQ_EVENT_ACCEPTED) accepted(slot, int(fd));
                    if (event == ZMQ_EVENT_DISCONNECTED) forget(key_of(slot, int(fd)));
                }
            }
            if (items.back().revents & ZMQ_POLLIN) {
                epoll_event events[EPOLL_BATCH];
                int n = epoll_wait(epoll_, events, EPOLL_BATCH, 0);
                for (int i = 0; i < n; ++i) {
                    if (events[i].data.u64 == WAKE_KEY) {
                        uint64_t count = 0;
                        ssize_t ignored = read(wake_, &count, sizeof count);
                        (void)ignored;
                    } else {
                        look_at(events[i].data.u64);
                    }
                }
            }
            if (clock::now() >= next_sweep) {
                sweep();
                too_many_.flush();
                too_much_.flush();
                next_sweep = clock::now() + SWEEP_EVERY;
            }
        }
    }

    // The port's listening socket, which lives as long as the port does.
    static void defer_accept(int fd) {
        int seconds = DEFER_ACCEPT_S;
        setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }

    void accepted(size_t slot, int fd) {
        uint64_t key = key_of(slot, fd);
        forget(key);
        conn c;
        // Gone already: its own DISCONNECTED follows.
        if (!peer_of(fd, c.peer, c.peer_len)) return;
        describe(c.peer, c.from, c.from_text);
        auto listed = pending_.end();
        try {
            listed = pending_.try_emplace(c.from).first;
            listed->second.push_back(key);
            c.where = std::prev(listed->second.end());
            conns_.emplace(key, std::move(c));
        } catch (const std::bad_alloc &) {
            // Unwatched, as if it had never come: no key may stay listed
            // without its record, or the choice of whom to drop would pick
            // it again and again.
            if (listed != pending_.end()) {
                if (!listed->second.empty() && listed->second.back() == key) listed->second.pop_back();
                if (listed->second.empty()) pending_.erase(listed);
            }
            return;
        }
        ++pending_total_;
        // Edge-triggered: a wake per arrival, whatever libzmq has read.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = key;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
            epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        }
        look_at(key);
        while (conns_.size() > limits_.most_connections || pending_total_ > limits_.most_in_handshake) {
            std::optional<uint64_t> victim = choose_victim();
            if (!victim) break;
            cut(*victim, too_many_);
        }
    }

    // The oldest connection in its handshake from the source with the most
    // of them in their handshake.
    std::optional<uint64_t> choose_victim() {
        const std::list<uint64_t> *most = nullptr;
        for (const auto &[from, list] : pending_) {
            if (!most || list.size() > most->size()) most = &list;
        }
        if (!most || most->empty()) return std::nullopt;
        return most->front();
    }

    // Whether the connection of key is still the one that was accepted:
    // libzmq may have closed it, and the number may be another's now.
    bool same(const conn &c, int fd) {
        sockaddr_storage now{};
        socklen_t len = 0;
        return peer_of(fd, now, len) && len == c.peer_len && std::memcmp(&now, &c.peer, len) == 0;
    }

    void look_at(uint64_t key) {
        auto it = conns_.find(key);
        if (it == conns_.end() || !it->second.in_handshake) return;
        int fd = fd_of(key);
        uint64_t sent = 0, received = 0;
        if (!byte_counts(fd, sent, received)) return;
        if (sent >= limits_.sent_when_done) {
            done(it);
        } else if (received > limits_.handshake_bytes) {
            cut(key, too_much_);
        }
    }

    void done(std::unordered_map<uint64_t, conn>::iterator it) {
        unpend(it->second);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_of(it->first), nullptr);
    }

    void unpend(conn &c) {
        if (!c.in_handshake) return;
        auto p = pending_.find(c.from);
        p->second.erase(c.where);
        if (p->second.empty()) pending_.erase(p);
        c.in_handshake = false;
        --pending_total_;
    }

    void forget(uint64_t key) {
        auto it = conns_.find(key);
        if (it == conns_.end()) return;
        unpend(it->second);
        conns_.erase(it);
    }

    // Ends the connection as a vanished peer would: shut down both ways,
    // then reset, which also drops what the kernel still holds of its
    // bytes. libzmq sees the connection fail and closes the descriptor.
    void cut(uint64_t key, collapsed_note &note) {
        auto it = conns_.find(key);
        if (it == conns_.end()) return;
        int fd = fd_of(key);
        if (same(it->second, fd)) {
            shutdown(fd, SHUT_RDWR);
            sockaddr unspecified{};
            unspecified.sa_family = AF_UNSPEC;
            int ignored = connect(fd, &unspecified, sizeof unspecified);
            (void)ignored;
            note.note(it->second.from_text);
        }
        forget(key);
    }

    void sweep() {
        // Kept from sweep to sweep; no memory for it: the next sweep tries again.
        sweep_keys_.clear();
        try {
            for (const auto &[from, list] : pending_) sweep_keys_.insert(sweep_keys_.end(), list.begin(), list.end());
        } catch (const std::bad_alloc &) {
            return;
        }
        for (uint64_t key : sweep_keys_) {
            auto it = conns_.find(key);
            if (it == conns_.end()) continue;
            // A record whose connection went without word of it.
            if (!same(it->second, fd_of(key))) {
                forget(key);
                continue;
            }
            look_at(key);
        }
    }

    std::vector<uint64_t> sweep_keys_;
    limits limits_;
    int epoll_ = -1;
    int wake_ = -1;  // written when a port is added
    std::mutex m_;
    std::vector<std::unique_ptr<wire::monitor>> incoming_;
    std::unordered_map<uint64_t, conn> conns_;
    std::map<source, std::list<uint64_t>> pending_;
    size_t pending_total_ = 0;
    collapsed_note too_many_;
    std::string too_much_text_one_;
    collapsed_note too_much_;
};

watch_state *state = nullptr;

}  // namespace

bool start(const limits &l) {
    auto *s = new (std::nothrow) watch_state(l);
    if (!s) {
        errno = ENOMEM;
        return false;
    }
    if (!s->start()) return false;
    // Lives as long as the process; its thread never ends.
    state = s;
    return true;
}

bool watch(wire::context &ctx, wire::socket &sock) {
    if (!state) return true;
    return state->add(ctx, sock);
}

}  // namespace gate
