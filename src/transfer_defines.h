// transfer_defines: what a foreman request thread and a tallyman service
// thread say to each other. A request is a 3-byte tag ("map", "red", "rip")
// followed by its payload, sent without a terminator; both sides read a
// message whole, whatever its length.
#pragma once

#include <cstddef>

enum TYPE {
    MAP = 0,          // count the words of a chunk of cleaned text
    RED = 1,          // turn a chunk of tally text into count text
    RIP = 2,          // shut the worker down
    UNSUPPORTED = 3,  // anything else
};

inline constexpr size_t TAG_LENGTH = 3;
inline constexpr char MAP_TAG[] = "map";
inline constexpr char RED_TAG[] = "red";
inline constexpr char RIP_TAG[] = "rip";

// The worker's answer to "rip": the tag and a zero byte.
inline constexpr char RIP_REPLY[] = "rip";
inline constexpr size_t RIP_REPLY_LENGTH = 4;

// Clients connect by name; workers bind the loopback address, because libzmq
// cannot bind a host name. Each fits the 22-byte buffer for ports 1-65535.
inline constexpr char CONNECT_FORMAT[] = "tcp://localhost:%d";
inline constexpr char BIND_FORMAT[] = "tcp://127.0.0.1:%d";
inline constexpr size_t ENDPOINT_SIZE = 22;
inline constexpr int MIN_PORT = 1;
inline constexpr int MAX_PORT = 65535;

// The default window: the most bytes of text one map or reduce request
// carries, unless a word or entry is longer.
inline constexpr size_t CHUNK_WINDOW = 20;
