// gate: the worker's watch over the TCP connections libzmq accepts on its
// ports, so that clients that never finish the handshake (no key, junk,
// idle connections, a huge frame in place of a handshake command) cannot
// take the descriptors or the memory that allowed clients need.
//
// One thread for the whole process reads each port's connection events (a
// socket monitor: every accepted connection with its descriptor, every
// connection lost) and holds, per connection, whether it is still in its
// handshake. It knows that from the kernel's count of the bytes the worker
// has sent on it (TCP_INFO): the worker's last handshake command (READY)
// leaves only once the client was checked, and nothing but the handshake is
// sent before it. It then holds three limits:
//
// - connections in all, below the open-file limit with room to spare, so
//   that libzmq never runs out of descriptors (it then retries accept at
//   100% CPU and no new client gets in);
// - connections still in their handshake, a fixed number, which bounds the
//   memory they may take;
// - the bytes one connection may send before its handshake is done, a few
//   kilobytes where an allowed client sends about 600.
//
// Over the first two, the connection dropped is the oldest still in its
// handshake from the address (an IPv4 address, or an IPv6 /64) that has the
// most of them in their handshake: one flooding address only ever loses its
// own. Over the third, that connection goes. A connection is dropped as a
// peer that vanished would be (shutdown, then a reset): libzmq owns the
// descriptor and closes it itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace gate {

struct limits {
    size_t most_connections = 0;     // accepted connections on all ports
    size_t most_in_handshake = 0;    // of them, still in their handshake
    uint64_t handshake_bytes = 0;    // the most a client may send before its handshake is done
    uint64_t sent_when_done = 0;     // bytes the worker has sent once a handshake is done
};

// The handshake commands the worker sends before a client is let in:
// the greeting, then with CURVE the WELCOME; READY (at least 32 bytes
// framed, 8 without keys) follows only once the client was checked.
inline constexpr uint64_t GREETING_BYTES = 64;
inline constexpr uint64_t WELCOME_BYTES = 170;
inline constexpr uint64_t sent_when_done(bool encrypted) {
    return encrypted ? GREETING_BYTES + WELCOME_BYTES + 32 : GREETING_BYTES + 8;
}

// Starts the watch (once per process). False (errno set) on failure.
bool start(const limits &l);

// Watches sock's connections; call before it is bound, from the thread that
// owns ctx. The monitor's pair socket lives in ctx and is closed by the
// watch when ctx is terminated. False (errno set) on failure.
bool watch(wire::context &ctx, wire::socket &sock);

}  // namespace gate
