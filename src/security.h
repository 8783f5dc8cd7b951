// security: CURVE keys and the checks both programs make with them. A key
// file holds one key as 40 characters of Z85 text (libzmq's own encoding)
// and a newline: NAME.key the secret key, readable by its owner only, and
// NAME.pub the public key that goes to the other side. A worker given a
// secret key serves encrypted and lets in only clients whose public key
// file is in its allow-list folder; foreman given its own secret key talks
// encrypted to workers whose public keys it was given.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace security {

inline constexpr size_t KEY_TEXT = 40;  // Z85 characters of one key
inline constexpr size_t KEY_BYTES = 32;
using key_bytes = std::array<uint8_t, KEY_BYTES>;

// A key as Z85 text, the form libzmq's socket options take.
struct key_text {
    char z85[KEY_TEXT + 1] = {};
    bool empty() const { return z85[0] == '\0'; }
};

// A secret key and the public key that goes with it. The secret is wiped
// when the pair goes.
struct keypair {
    key_text public_key;
    key_text secret_key;
    keypair() = default;
    keypair(const keypair &) = default;
    keypair &operator=(const keypair &) = default;
    ~keypair();
};

// Writes a new pair as NAME.key (mode 0600) and NAME.pub. Refuses, and
// writes nothing, when either file exists. False with a reason in error.
bool generate(const std::string &name, std::string &error);

// Every key file, and the allow-list folder, must belong to this user or
// to root and be writable by its owner alone, as ssh's StrictModes has it:
// whoever can write one could put their own key in its place.

// Reads a secret key file; refused when others may read it, as a secret
// that is not secret lets anyone act as its owner. False with a reason.
bool read_secret(const std::string &path, keypair &out, std::string &error);
// Reads a public key file. False with a reason.
bool read_public(const std::string &path, key_text &out, std::string &error);
// Reads every NAME.pub in dir. False with a reason, also when there is none.
bool read_allowed(const std::string &dir, std::vector<key_bytes> &out, std::string &error);

// How much longer than its message an encrypted frame is on the wire (the
// MESSAGE command's name, its nonce, the box's MAC and the flags byte):
// libzmq holds the frame, not the message, to a socket's size limit.
inline constexpr int64_t BOX_OVERHEAD = 8 + 8 + 16 + 1;
// Sets sock up to serve encrypted with key, and to let in only the clients
// that the context's access handler (an allow_list) accepts. False (errno
// set) when libzmq refused any of it: the socket must then not be used.
bool serve_encrypted(wire::socket &sock, const keypair &key);
// Sets sock up to reach a server whose public key is server, as own.
bool connect_encrypted(wire::socket &sock, const keypair &own, const key_text &server);

// Answers libzmq's access requests (ZAP) for every encrypted socket of one
// context: a client whose public key is in the list is let in, any other
// is refused. The socket that serves is set up to refuse everyone while
// nothing answers, so a handler that is missing or gone fails closed.
class allow_list {
public:
    allow_list(wire::context &ctx, std::vector<key_bytes> allowed);
    ~allow_list();
    allow_list(const allow_list &) = delete;
    allow_list &operator=(const allow_list &) = delete;
    // Binds the handler and starts answering. False (errno set) on failure.
    bool start();
    // Clients refused so far.
    unsigned long refused() const { return refused_; }

private:
    void serve();
    bool allowed(const std::string &key) const;

    wire::context &ctx_;
    std::vector<key_bytes> allowed_;
    wire::socket sock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> refused_{0};
};

}  // namespace security
