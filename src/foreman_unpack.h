// foreman_unpack: inputs read as they come, and compressed inputs and tar
// archives, told by their first bytes and read back as the text they hold.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Bytes read in turn: from a descriptor, or what a decoder makes of
// another reader.
class byte_reader {
public:
    virtual ~byte_reader() = default;
    // Up to n bytes into p: how many, 0 at the end, -1 when reading failed.
    // A failure of the content (corrupt or cut short) sets errno EBADMSG
    // and says what in error(); any other is the system's, in errno.
    virtual ssize_t read(char *p, size_t n) = 0;
    const std::string &error() const { return error_; }

protected:
    // The content is at fault: says so, and -1.
    ssize_t fail(std::string why);
    std::string error_;
};

// A descriptor read as it comes, from where its offset stands; a descriptor
// left non-blocking is waited on. Every byte read is added to *counted.
class fd_reader : public byte_reader {
public:
    fd_reader(int fd, std::atomic<uint64_t> *counted = nullptr) : fd_(fd), counted_(counted) {}
    ssize_t read(char *p, size_t n) override;

private:
    int fd_;
    std::atomic<uint64_t> *counted_;
};

// The ways an input may be packed, told by its first bytes (not its name).
enum class packing { none, gzip, bzip2, xz, zstd };
packing packing_of(std::string_view head);
// Whether head, the first 512 bytes of a text, begin a tar archive (POSIX
// or GNU: "ustar" in the first header).
bool holds_tar(std::string_view head);
// How many first bytes packing_of and holds_tar look at.
constexpr size_t HEAD_SIZE = 512;

// Whether head, an input's first bytes (up to HEAD_SIZE), shows a packing
// or a tar archive: text_reader would not read it as it is.
bool packed(std::string_view head);

// The text an input holds, read from raw (its bytes from the first on):
// as it is, or unpacked when its first bytes show a packing, and a tar
// archive's regular members one after another, each followed by a line
// break so that no word runs from one into the next (a member is not
// unpacked again). Decided at the first read, so that opening never waits.
class text_reader : public byte_reader {
public:
    explicit text_reader(std::unique_ptr<byte_reader> raw) : raw_(std::move(raw)) {}
    ssize_t read(char *p, size_t n) override;
    // What the input turned out to be (after the first read).
    packing found() const { return found_; }
    bool tar() const { return tar_; }
    // The line breaks put after tar members so far: read, but no content.
    uint64_t breaks() const { return breaks_.load(); }

private:
    bool decide();
    std::unique_ptr<byte_reader> raw_;
    std::unique_ptr<byte_reader> text_;  // null until decided
    packing found_ = packing::none;
    bool tar_ = false;
    std::atomic<uint64_t> breaks_{0};
};
