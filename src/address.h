// address: where a worker listens and how foreman reaches it, read the same
// way by both programs. foreman is given PORT (this machine), HOST:PORT or
// [IPv6]:PORT, each with its own public key file after "=" where it has
// one; tallyman binds an IPv4 address, [IPv6] or * on each port.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "command_line.h"
#include "security.h"
#include "transfer_defines.h"

namespace address {

// Whether text is an IPv6 address in brackets, as in [::1]; the address
// read goes to out when given.
inline bool is_bracketed_ipv6(std::string_view text, in6_addr *out = nullptr) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
    std::string inner(text.substr(1, text.size() - 2));
    in6_addr a;
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    if (out) *out = a;
    return true;
}

inline bool is_ipv4(std::string_view text) {
    std::string s(text);
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// A worker as foreman reaches it.
struct worker {
    std::string endpoint;  // for zmq_connect: tcp://HOST:PORT
    std::string name;      // for progress and failure lines: "port PORT" or HOST:PORT
    int port = 0;
    bool ipv6 = false;     // the socket must be told to use IPv6
    security::key_text server_key;  // its public key; empty: unencrypted
};

// A worker on this machine.
inline worker local(int port) {
    char endpoint[ENDPOINT_SIZE];
    std::snprintf(endpoint, sizeof endpoint, CONNECT_FORMAT, port);
    return {endpoint, "port " + std::to_string(port), port, false, {}};
}

// Reads HOST:PORT or [IPv6]:PORT; false for anything else. A host name is
// taken as written: the messaging library looks it up when it connects.
inline bool parse_remote(std::string_view arg, worker &out) {
    size_t colon = arg.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = arg.substr(0, colon);
    out.port = command_line::port(arg.substr(colon + 1));
    out.ipv6 = !host.empty() && host.front() == '[';
    // A name as libzmq's check of it before connecting takes it (a letter or
    // digit first, then those, '.', '-', '_', '%', ';' or '*'): another one
    // would fail every attempt on it, not the command line.
    auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr(".-_%;*", c));
    };
    bool host_ok = out.ipv6 ? is_bracketed_ipv6(host)
                            : !host.empty() && std::isalnum(static_cast<unsigned char>(host.front())) &&
                                  std::all_of(host.begin(), host.end(), name_char);
    out.endpoint = "tcp://" + std::string(arg);
    out.name = std::string(arg);
    return host_ok && out.port != 0;
}

// Reads one of foreman's worker arguments: PORT, HOST:PORT or
// [IPv6]:PORT, and =FILE for that worker's own public key; a worker given
// none gets shared_key. encrypted: foreman talks encrypted (it has a key of
// its own), so every worker needs a public key, and none may have one
// otherwise. False with error set to what to tell the user.
inline bool parse_worker_argument(std::string_view arg, const security::key_text &shared_key, bool encrypted,
                                  worker &out, std::string &error) {
    size_t eq = arg.find('=');
    std::string name(arg.substr(0, eq));
    if (name.find(':') != std::string::npos) {
        if (!parse_remote(name, out)) {
            error = "'" + name + "' is not a worker address (PORT, HOST:PORT or [IPv6]:PORT, with a port from 1 to 65535)";
            return false;
        }
    } else {
        int port = command_line::port(name);
        if (port == 0) {
            error = "'" + name + "' is not a worker port (1-65535)";
            return false;
        }
        out = local(port);
    }
    if (eq != std::string_view::npos) {
        if (eq + 1 == arg.size()) {
            error = "'" + std::string(arg) + "' names no key file after '=' (WORKER=FILE, see --help)";
            return false;
        }
        if (!security::read_public(std::string(arg.substr(eq + 1)), out.server_key, error)) {
            error = "the key of " + out.name + ": " + error;
            return false;
        }
    } else {
        out.server_key = shared_key;
    }
    if (!encrypted && !out.server_key.empty()) {
        error = "a worker's public key needs --key, this client's own secret key (see --help)";
        return false;
    }
    if (encrypted && out.server_key.empty()) {
        error = "no public key for " + out.name + ": give --server-key FILE, or " + name + "=FILE (see --help)";
        return false;
    }
    return true;
}

// Reads tallyman's bind address: an IPv4 address, [IPv6] or *. Sets
// loopback when only this machine can reach it.
inline bool parse_bind(std::string_view text, bool &ipv6, bool &loopback) {
    ipv6 = false;
    loopback = false;
    if (text == "*") return true;
    if (is_ipv4(text)) {
        loopback = text.substr(0, 4) == "127.";
        return true;
    }
    in6_addr a;
    if (!is_bracketed_ipv6(text, &a)) return false;
    ipv6 = true;
    loopback = IN6_IS_ADDR_LOOPBACK(&a);
    return true;
}

}  // namespace address
