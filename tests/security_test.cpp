// Key files, the allow-list folder, and an encrypted socket with no one to
// check its clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_support.h"
#include "security.h"

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A user that is neither this one nor root, to own files given to others;
// only root can give them away, so those rows need root.
constexpr uid_t STRANGER = 4242;
bool can_give_away() { return geteuid() == 0; }

TEST(Keys, GeneratedPairReadsBackAndNothingIsEverReplaced) {
    e2e::TempDir dir;
    std::string stem = dir.file("node");
    std::string error;
    ASSERT_TRUE(security::generate(stem, error)) << error;
    EXPECT_EQ(mode_of(stem + ".key"), 0600u);
    EXPECT_EQ(mode_of(stem + ".pub"), 0644u);
    security::keypair pair;
    security::key_text pub;
    ASSERT_TRUE(security::read_secret(stem + ".key", pair, error)) << error;
    ASSERT_TRUE(security::read_public(stem + ".pub", pub, error)) << error;
    EXPECT_STREQ(pair.public_key.z85, pub.z85);

    std::string before = e2e::read_file(stem + ".key");
    EXPECT_FALSE(security::generate(stem, error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    EXPECT_EQ(e2e::read_file(stem + ".key"), before);

    // Only the public half there: refused, and no secret left behind.
    std::string lone = dir.file("lone");
    e2e::write_file(lone + ".pub", "x");
    EXPECT_FALSE(security::generate(lone, error));
    EXPECT_NE(mode_of(lone + ".key"), 0600u);
    EXPECT_EQ(e2e::read_file(lone + ".pub"), "x");
}

TEST(Keys, FilesThatAreNoKeyOrNoSecretAreRefusedWithTheReason) {
    e2e::TempDir dir;
    std::string error;
    ASSERT_TRUE(security::generate(dir.file("good"), error)) << error;
    std::string key = e2e::read_file(dir.file("good.key"));
    std::string public_text = e2e::read_file(dir.file("good.pub"));
    struct Case {
        const char *name;  // NAME.key is read as a secret key, NAME.pub as a public one
        std::string content;  // empty: make no file
        mode_t mode;
        const char *reason;
        uid_t owner = uid_t(-1);  // another owner, given away by root
    } cases[] = {
        {"open.key", key, 0640, "others may read this secret key (mode 0640)"},
        {"short.key", key.substr(0, 39), 0600, "not a key file"},
        {"long.key", key.substr(0, 40) + "x\n", 0600, "not a key file"},
        {"bad.key", std::string(40, '"') + "\n", 0600, "not a key file"},
        {"missing.key", "", 0600, "No such file or directory"},
        // As ssh's StrictModes: whoever may write a key file could put theirs there.
        {"stranger.key", key, 0600, "this key file belongs to another user (uid 4242)", STRANGER},
        {"writable.pub", public_text, 0666, "others may write this key file (mode 0666); chmod go-w it"},
        {"group.pub", public_text, 0664, "others may write this key file (mode 0664)"},
        {"stranger.pub", public_text, 0644, "this key file belongs to another user (uid 4242)", STRANGER},
    };
    for (const Case &c : cases) {
        if (c.owner != uid_t(-1) && !can_give_away()) continue;
        std::string path = dir.file(c.name);
        if (!c.content.empty()) {
            e2e::write_file(path, c.content);
            chmod(path.c_str(), c.mode);
            if (c.owner != uid_t(-1)) {
                ASSERT_EQ(chown(path.c_str(), c.owner, gid_t(-1)), 0) << c.name;
            }
        }
        security::keypair pair;
        security::key_text public_key;
        bool read = std::string_view(c.name).ends_with(".pub") ? security::read_public(path, public_key, error)
                                                                : security::read_secret(path, pair, error);
        EXPECT_FALSE(read) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.rfind(path, 0), 0u) << "the file is named: " << error;
    }
    // The two files of a pair given the wrong way round: any 40 Z85
    // characters make a secret key, so they are told by their names.
    security::keypair swapped;
    EXPECT_FALSE(security::read_secret(dir.file("good.pub"), swapped, error));
    EXPECT_NE(error.find("good.pub: a public key file (NAME.pub); give the secret one, NAME.key"), std::string::npos)
        << error;
    security::key_text swapped_public;
    EXPECT_FALSE(security::read_public(dir.file("good.key"), swapped_public, error));
    EXPECT_NE(error.find("good.key: a secret key file (NAME.key); give the public one, NAME.pub"), std::string::npos)
        << error;
    // Root's own key files are as good as one's own (as ssh has it).
    if (can_give_away()) {
        std::string roots = dir.file("roots.pub");
        e2e::write_file(roots, public_text);
        ASSERT_EQ(chown(roots.c_str(), 0, gid_t(-1)), 0);
        security::key_text public_key;
        EXPECT_TRUE(security::read_public(roots, public_key, error)) << error;
    }
    // A line end of any kind after the key is fine.
    std::string crlf = dir.file("crlf.key");
    e2e::write_file(crlf, key.substr(0, 40) + "\r\n");
    chmod(crlf.c_str(), 0600);
    security::keypair pair;
    EXPECT_TRUE(security::read_secret(crlf, pair, error)) << error;
    security::key_text pub;
    EXPECT_FALSE(security::read_public(dir.path, pub, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(Keys, AllowListFolderTakesEveryPublicKeyFileAndNothingElse) {
    e2e::TempDir dir;
    std::string error;
    std::vector<security::key_bytes> keys;
    EXPECT_FALSE(security::read_allowed(dir.path, keys, error));
    EXPECT_NE(error.find("holds no public key files"), std::string::npos) << error;
    EXPECT_FALSE(security::read_allowed(dir.file("none"), keys, error));

    ASSERT_TRUE(security::generate(dir.file("a"), error) && security::generate(dir.file("b"), error)) << error;
    e2e::write_file(dir.file("notes.txt"), "not a key");
    // The secret keys beside them are no client keys.
    ASSERT_TRUE(security::read_allowed(dir.path, keys, error)) << error;
    EXPECT_EQ(keys.size(), 2u);

    e2e::write_file(dir.file("broken.pub"), "no key at all\n");
    EXPECT_FALSE(security::read_allowed(dir.path, keys, error));
    EXPECT_NE(error.find("broken.pub: not a key file"), std::string::npos) << error;
    ASSERT_EQ(unlink(dir.file("broken.pub").c_str()), 0);

    // A folder that others may write, or a key in it, lets them add theirs.
    struct Case {
        const char *what;
        mode_t folder_mode;
        mode_t key_mode;  // of a.pub
        uid_t owner;      // of the folder; -1: this user
        std::string reason;
    } cases[] = {
        {"a folder anyone may write", 0777, 0644, uid_t(-1), dir.path + ": others may write this folder (mode 0777)"},
        {"a sticky one", 01777, 0644, uid_t(-1), "others may write this folder (mode 1777)"},
        {"a group-writable one", 0775, 0644, uid_t(-1), "others may write this folder (mode 0775)"},
        {"a key anyone may write", 0755, 0666, uid_t(-1), "a.pub: others may write this key file (mode 0666)"},
        {"another user's folder", 0755, 0644, STRANGER, "this folder belongs to another user (uid 4242)"},
    };
    for (const Case &c : cases) {
        if (c.owner != uid_t(-1) && !can_give_away()) continue;
        ASSERT_EQ(chmod(dir.path.c_str(), c.folder_mode), 0);
        ASSERT_EQ(chmod(dir.file("a.pub").c_str(), c.key_mode), 0);
        if (c.owner != uid_t(-1)) {
            ASSERT_EQ(chown(dir.path.c_str(), c.owner, gid_t(-1)), 0);
        }
        EXPECT_FALSE(security::read_allowed(dir.path, keys, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        ASSERT_EQ(chown(dir.path.c_str(), geteuid(), gid_t(-1)), 0);
    }
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.file("a.pub").c_str(), 0644), 0);
    EXPECT_TRUE(security::read_allowed(dir.path, keys, error)) << error;
}

// With no handler answering the access checks, an encrypted socket must
// let no client in: libzmq's own default would let everyone in.
TEST(Keys, AnEncryptedSocketWithNoAccessHandlerLetsNoOneIn) {
    e2e::TempDir dir;
    std::string error;
    ASSERT_TRUE(security::generate(dir.file("server"), error) && security::generate(dir.file("client"), error));
    security::keypair server, client;
    ASSERT_TRUE(security::read_secret(dir.file("server.key"), server, error));
    ASSERT_TRUE(security::read_secret(dir.file("client.key"), client, error));

    wire::context ctx;
    wire::socket sock(ctx, ZMQ_ROUTER);
    ASSERT_TRUE(sock.set_linger(0) && security::serve_encrypted(sock, server));
    int port = e2e::free_port();
    ASSERT_EQ(zmq_bind(sock.get(), ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    std::thread peer([&] { EXPECT_EQ(e2e::request(port, "mapx", 1500, &client, &server.public_key), std::nullopt); });
    zmq_pollitem_t item{sock.get(), 0, ZMQ_POLLIN, 0};
    EXPECT_EQ(zmq_poll(&item, 1, 2000), 0) << "a request got through";
    peer.join();
}

}  // namespace
