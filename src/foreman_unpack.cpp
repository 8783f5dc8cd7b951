// foreman_unpack: compressed inputs and tar archives; see foreman_unpack.h.
// gzip goes through ISA-L and zstd through libzstd, which unpack 2.5x and
// 2x as fast as libarchive here (bench/unpack_bench); bzip2 and xz through
// their own libraries, and tar through libarchive.
#include "foreman_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <poll.h>
#include <unistd.h>
// For ZSTD_createDCtx_advanced, to give libzstd an allocator of ours.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text_buffer.h"

ssize_t byte_reader::fail(std::string why) {
    error_ = std::move(why);
    errno = EBADMSG;
    return -1;
}

ssize_t fd_reader::read(char *p, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, p, n);
        if (got >= 0) {
            if (counted_) *counted_ += uint64_t(got);
            return got;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return -1;
    }
}

packing packing_of(std::string_view head) {
    auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
    if (starts("\x1f\x8b\x08")) return packing::gzip;
    if (starts(std::string_view("\xfd" "7zXZ\0", 6))) return packing::xz;
    if (starts("\x28\xb5\x2f\xfd")) return packing::zstd;
    // A skippable frame first (pzstd's, with the sizes of the frames after
    // it): its magic runs from 0x184d2a50 to 0x184d2a5f.
    if (head.size() >= 4 && (head[0] & 0xf0) == 0x50 && head.substr(1, 3) == "\x2a\x4d\x18") return packing::zstd;
    // "BZh1" to "BZh9" begins text too, so the first block's magic (or the
    // end's, for an empty stream) must follow. The block's is ASCII
    // ("1AY&SY"), so only whole; the end's begins with a control byte, so
    // its start is enough, in an input cut short within it.
    std::string_view after = head.substr(std::min<size_t>(4, head.size()), 6);
    auto whole = [&](std::string_view magic) { return after == magic; };
    auto begun = [&](std::string_view magic) { return !after.empty() && after == magic.substr(0, after.size()); };
    if (starts("BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9' &&
        (whole("\x31\x41\x59\x26\x53\x59") || begun("\x17\x72\x45\x38\x50\x90"))) {
        return packing::bzip2;
    }
    return packing::none;
}

bool holds_tar(std::string_view head) {
    if (head.size() < HEAD_SIZE) return false;
    // POSIX's magic ("ustar", a zero byte) or GNU's ("ustar", two spaces, a
    // zero byte): no text holds those bytes, so a header with either that
    // fails its checksum is a damaged archive, not text.
    using namespace std::string_view_literals;
    if (head.substr(257, 6) == "ustar\0"sv || head.substr(257, 8) == "ustar  \0"sv) return true;
    // Older headers (v7's, a GNU volume label) have no magic: the header's
    // checksum, its bytes summed with the checksum's own eight as spaces, in
    // octal in those eight; and the zero bytes that end their fields, which
    // text does not hold.
    if (head.substr(0, 257).find('\0') == std::string_view::npos) return false;
    unsigned sum = 0;
    for (size_t i = 0; i < HEAD_SIZE; ++i) sum += i >= 148 && i < 156 ? ' ' : (unsigned char)head[i];
    unsigned stored = 0;
    size_t i = 148;
    while (i < 156 && head[i] == ' ') ++i;
    size_t digits = 0;
    for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i, ++digits) stored = stored * 8 + unsigned(head[i] - '0');
    return digits > 0 && stored == sum;
}

bool packed(std::string_view head) { return packing_of(head) != packing::none || holds_tar(head); }

namespace {

constexpr size_t IN_SIZE = 1 << 18;

// A reader's first bytes, read ahead to tell what it holds, then the rest.
class prefixed : public byte_reader {
public:
    explicit prefixed(std::unique_ptr<byte_reader> inner) : inner_(std::move(inner)) {}
    // Reads up to n first bytes ahead (fewer only at the end); false when
    // reading failed.
    bool peek(size_t n) {
        head_.resize(n);
        size_t have = 0;
        while (have < n) {
            ssize_t got = inner_->read(head_.data() + have, n - have);
            if (got < 0) {
                error_ = inner_->error();
                return false;
            }
            if (got == 0) break;
            have += size_t(got);
        }
        head_.resize(have);
        return true;
    }
    std::string_view head() const { return head_; }
    ssize_t read(char *p, size_t n) override {
        if (at_ < head_.size()) {
            size_t k = std::min(n, head_.size() - at_);
            std::memcpy(p, head_.data() + at_, k);
            at_ += k;
            return ssize_t(k);
        }
        ssize_t got = inner_->read(p, n);
        if (got < 0) error_ = inner_->error();
        return got;
    }

private:
    std::unique_ptr<byte_reader> inner_;
    std::string head_;
    size_t at_ = 0;
};

// The packed input's own bytes, fed to a decoder: how many it has been
// given, to say where the content went wrong.
class packed_input {
public:
    explicit packed_input(std::unique_ptr<byte_reader> raw) : raw_(std::move(raw)), in_(IN_SIZE) {}
    // More bytes once the decoder used the last; -1 when reading failed.
    ssize_t refill() {
        ssize_t got = raw_->read(reinterpret_cast<char *>(in_.data()), in_.size());
        if (got > 0) given_ += uint64_t(got);
        if (got == 0) ended_ = true;
        return got;
    }
    const std::string &error() const { return raw_->error(); }
    unsigned char *data() { return in_.data(); }
    bool ended() const { return ended_; }
    // The offset in the input of the first byte of the last refill not yet
    // used, given how many are left.
    uint64_t at(size_t left) const { return given_ - left; }

private:
    std::unique_ptr<byte_reader> raw_;
    std::vector<unsigned char> in_;
    uint64_t given_ = 0;
    bool ended_ = false;
};

// gzip, one member after another (as concatenated .gz files are), each
// checked against its CRC and length.
class gzip_reader : public byte_reader {
public:
    explicit gzip_reader(std::unique_ptr<byte_reader> raw) : in_(std::move(raw)) {
        isal_inflate_init(&s_);
        s_.avail_in = 0;
    }
    ssize_t read(char *p, size_t n) override {
        for (;;) {
            if (s_.avail_in == 0 && !in_.ended()) {
                ssize_t got = in_.refill();
                if (got < 0) return pass_on();
                s_.next_in = in_.data();
                s_.avail_in = uint32_t(got);
            }
            if (s_.avail_in == 0) {
                if (open_) return fail("gzip data cut short at byte " + std::to_string(in_.at(0)));
                return 0;
            }
            if (!open_ && (padding_ || (members_ > 0 && s_.next_in[0] == 0))) {
                // Zeros after the last member pad it to a block, as tape
                // and block tools write it (gzip reads them so too); any
                // other byte after them is no member.
                padding_ = true;
                while (s_.avail_in > 0 && s_.next_in[0] == 0) ++s_.next_in, --s_.avail_in;
                if (s_.avail_in > 0) return no_member();
                continue;
            }
            // What follows a member is another, which begins with gzip's
            // magic; anything else (gzip itself warns of "trailing garbage")
            // would be read as a member's header and told as cut short.
            if (!open_ && members_ > 0 &&
                (s_.next_in[0] != 0x1f || (s_.avail_in > 1 && s_.next_in[1] != 0x8b))) {
                return no_member();
            }
            if (!open_) {
                uint8_t *next = s_.next_in;
                uint32_t left = s_.avail_in;
                isal_inflate_reset(&s_);
                s_.crc_flag = ISAL_GZIP;
                s_.next_in = next;
                s_.avail_in = left;
                open_ = true;
            }
            s_.next_out = reinterpret_cast<uint8_t *>(p);
            s_.avail_out = uint32_t(std::min<size_t>(n, UINT32_MAX));
            size_t asked = s_.avail_out;
            int r = isal_inflate(&s_);
            if (r != ISAL_DECOMP_OK) {
                return fail(std::string(r == ISAL_INCORRECT_CHECKSUM ? "gzip data fails its check" : "corrupt gzip data") +
                            " near byte " + std::to_string(in_.at(s_.avail_in)));
            }
            if (s_.block_state == ISAL_BLOCK_FINISH) {
                open_ = false;
                ++members_;
            }
            size_t got = asked - s_.avail_out;
            if (got > 0) return ssize_t(got);
        }
    }

private:
    ssize_t pass_on() {
        error_ = in_.error();
        return -1;
    }
    ssize_t no_member() {
        return fail("bytes that are no gzip member after the last one, at byte " + std::to_string(in_.at(s_.avail_in)));
    }
    packed_input in_;
    inflate_state s_;
    bool open_ = false;  // inside a member
    uint64_t members_ = 0;  // read whole
    bool padding_ = false;  // zeros after the last member
};

// The decoders' large allocations (a zstd window or an xz dictionary, up
// to 2 GiB and 1.5 GiB for what --long and the largest presets make) leave
// libzmq its spare, as foreman's own large buffers do: libzmq ends the
// process when an allocation of its own fails, a decoder says so.
void *large_with_room(size_t size) {
    constexpr size_t LARGE = 1 << 20;
    return size >= LARGE && !text_buffer::room_for(size) ? nullptr : std::malloc(size);
}
void *zstd_alloc(void *, size_t size) { return large_with_room(size); }
void zstd_free(void *, void *p) { std::free(p); }
void *xz_alloc(void *, size_t count, size_t size) {
    return size != 0 && count > SIZE_MAX / size ? nullptr : large_with_room(count * size);
}
void xz_free(void *, void *p) { std::free(p); }
constexpr ZSTD_customMem ZSTD_MEMORY = {zstd_alloc, zstd_free, nullptr};
const lzma_allocator XZ_MEMORY = {xz_alloc, xz_free, nullptr};

// zstd, one frame after another, skippable frames passed over.
class zstd_reader : public byte_reader {
    static constexpr int LONGEST_WINDOW_LOG = 31;  // 2 GiB, zstd's largest on 64 bits

public:
    // Frames made with --long (windows past libzstd's default of 128 MiB)
    // are read as xz's large dictionaries are: the window is what the frame
    // asks for, and no more than its content when it tells its size.
    explicit zstd_reader(std::unique_ptr<byte_reader> raw)
        : in_(std::move(raw)), d_(ZSTD_createDCtx_advanced(ZSTD_MEMORY)) {
        if (d_) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, LONGEST_WINDOW_LOG);
    }
    ~zstd_reader() override { ZSTD_freeDCtx(d_); }
    ssize_t read(char *p, size_t n) override {
        if (!d_) {
            errno = ENOMEM;
            return -1;
        }
        for (;;) {
            if (buf_.pos == buf_.size && !in_.ended()) {
                ssize_t got = in_.refill();
                if (got < 0) {
                    error_ = in_.error();
                    return -1;
                }
                buf_ = {in_.data(), size_t(got), 0};
            }
            ZSTD_outBuffer out{p, n, 0};
            size_t used = buf_.pos;
            size_t r = ZSTD_decompressStream(d_, &out, &buf_);
            if (ZSTD_isError(r)) {
                if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) {
                    errno = ENOMEM;
                    return -1;
                }
                return fail(std::string("corrupt zstd data (") + ZSTD_getErrorName(r) + ") near byte " +
                            std::to_string(in_.at(buf_.size - buf_.pos)));
            }
            // With nothing new to read it hints at the next frame's header,
            // which is no frame begun.
            if (buf_.pos > used || out.pos > 0) open_ = r != 0;
            if (out.pos > 0) return ssize_t(out.pos);
            if (buf_.pos == buf_.size && in_.ended()) {
                if (open_) return fail("zstd data cut short at byte " + std::to_string(in_.at(0)));
                return 0;
            }
        }
    }

private:
    packed_input in_;
    ZSTD_DCtx *d_;
    ZSTD_inBuffer buf_{nullptr, 0, 0};
    bool open_ = false;  // inside a frame
};

// bzip2, one stream after another (as concatenated .bz2 files are).
class bzip2_reader : public byte_reader {
public:
    explicit bzip2_reader(std::unique_ptr<byte_reader> raw) : in_(std::move(raw)) {}
    ~bzip2_reader() override {
        if (open_) BZ2_bzDecompressEnd(&s_);
    }
    ssize_t read(char *p, size_t n) override {
        for (;;) {
            if (s_.avail_in == 0 && !in_.ended()) {
                ssize_t got = in_.refill();
                if (got < 0) {
                    error_ = in_.error();
                    return -1;
                }
                s_.next_in = reinterpret_cast<char *>(in_.data());
                s_.avail_in = unsigned(got);
            }
            if (s_.avail_in == 0 && !open_) return 0;
            if (!open_) {
                char *next = s_.next_in;
                unsigned left = s_.avail_in;
                s_ = bz_stream{};
                if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) {
                    errno = ENOMEM;
                    return -1;
                }
                s_.next_in = next;
                s_.avail_in = left;
                open_ = true;
            }
            s_.next_out = p;
            s_.avail_out = unsigned(std::min<size_t>(n, UINT32_MAX));
            size_t asked = s_.avail_out;
            int r = BZ2_bzDecompress(&s_);
            size_t got = asked - s_.avail_out;
            if (r == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&s_);
                open_ = false;
            } else if (r != BZ_OK) {
                return fail("corrupt bzip2 data near byte " + std::to_string(in_.at(s_.avail_in)));
            } else if (got == 0 && s_.avail_in == 0 && in_.ended()) {
                return fail("bzip2 data cut short at byte " + std::to_string(in_.at(0)));
            }
            if (got > 0) return ssize_t(got);
        }
    }

private:
    packed_input in_;
    bz_stream s_{};
    bool open_ = false;  // inside a stream
};

// xz, streams one after another, with their padding.
class xz_reader : public byte_reader {
public:
    explicit xz_reader(std::unique_ptr<byte_reader> raw) : in_(std::move(raw)) {
        s_.allocator = &XZ_MEMORY;
        ok_ = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
    }
    ~xz_reader() override { lzma_end(&s_); }
    ssize_t read(char *p, size_t n) override {
        if (!ok_) {
            errno = ENOMEM;
            return -1;
        }
        for (;;) {
            if (ended_) return 0;
            if (s_.avail_in == 0 && !in_.ended()) {
                ssize_t got = in_.refill();
                if (got < 0) {
                    error_ = in_.error();
                    return -1;
                }
                s_.next_in = in_.data();
                s_.avail_in = size_t(got);
            }
            s_.next_out = reinterpret_cast<uint8_t *>(p);
            s_.avail_out = n;
            // At the end of the input the decoder is told so, and checks
            // that the last stream was whole.
            lzma_ret r = lzma_code(&s_, s_.avail_in == 0 && in_.ended() ? LZMA_FINISH : LZMA_RUN);
            size_t got = n - s_.avail_out;
            if (r == LZMA_STREAM_END) {
                ended_ = true;
            } else if (r == LZMA_BUF_ERROR && in_.ended()) {
                return fail("xz data cut short at byte " + std::to_string(in_.at(0)));
            } else if (r != LZMA_OK) {
                if (r == LZMA_MEM_ERROR) {
                    errno = ENOMEM;
                    return -1;
                }
                return fail("corrupt xz data near byte " + std::to_string(in_.at(s_.avail_in)));
            }
            if (got > 0) return ssize_t(got);
        }
    }

private:
    packed_input in_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    bool ended_ = false;
};

// libarchive reading from a byte_reader.
class archive_source {
public:
    explicit archive_source(std::unique_ptr<byte_reader> raw) : raw_(std::move(raw)), in_(IN_SIZE) {}
    // Opens a with this as its input; false (said in error) when it failed.
    bool open(archive *a) {
        return archive_read_open(a, this, nullptr, &archive_source::pull, nullptr) == ARCHIVE_OK;
    }
    // Why a failed: the input's own failure if it was that. where tells
    // where in the input libarchive had come to.
    std::string why(archive *a, const std::string &what, const std::string &where) const {
        if (!raw_error_.empty()) return raw_error_;
        const char *s = archive_error_string(a);
        return what + (s ? std::string(": ") + s : std::string()) + " near byte " + where;
    }
    bool system_failed() const { return system_failed_; }
    int system_errno() const { return errno_; }
    // Once the archive has ended, used bytes into the input: whether what
    // is left holds only zeros (the archive's padding) and reads to its end,
    // so that a compressed archive's end is checked as well. False, with
    // why() or system_failed() telling, when not.
    bool rest_is_padding(uint64_t used) {
        uint64_t chunk = given_ - last_got_;  // where the last chunk began
        for (uint64_t i = used > chunk ? used - chunk : 0; i < last_got_; ++i) {
            if (in_[size_t(i)] != 0) return after_end(chunk + i);
        }
        for (;;) {
            ssize_t got = raw_->read(in_.data(), in_.size());
            if (got < 0) {
                raw_error_ = raw_->error();
                system_failed_ = raw_error_.empty();
                errno_ = errno;
                return false;
            }
            if (got == 0) return true;
            for (ssize_t i = 0; i < got; ++i) {
                if (in_[size_t(i)] != 0) return after_end(given_ + uint64_t(i));
            }
            given_ += uint64_t(got);
        }
    }

private:
    static la_ssize_t pull(archive *a, void *self, const void **buffer) {
        auto *me = static_cast<archive_source *>(self);
        ssize_t got = me->raw_->read(me->in_.data(), me->in_.size());
        if (got < 0) {
            me->raw_error_ = me->raw_->error();
            me->system_failed_ = me->raw_error_.empty();
            me->errno_ = errno;
            archive_set_error(a, errno, "reading failed");
            return ARCHIVE_FATAL;
        }
        me->given_ += uint64_t(got);
        me->last_got_ = uint64_t(got);
        *buffer = me->in_.data();
        return got;
    }
    bool after_end(uint64_t at) {
        raw_error_ = "data after the end of the tar archive near byte " + std::to_string(at) +
                     " (concatenated archives are not read)";
        return false;
    }
    std::unique_ptr<byte_reader> raw_;
    std::vector<char> in_;
    uint64_t given_ = 0;
    uint64_t last_got_ = 0;  // the size of the last chunk libarchive was given
    std::string raw_error_;
    bool system_failed_ = false;
    int errno_ = 0;
};

// A tar archive's regular members, through libarchive.
class tar_reader : public byte_reader {
public:
    // unpacked: the archive is the text of a compressed input, so a place
    // in it is told as one of the unpacked bytes, not of the input's.
    tar_reader(std::unique_ptr<byte_reader> raw, std::atomic<uint64_t> &breaks, bool unpacked)
        : source_(std::move(raw)), a_(archive_read_new()), breaks_(breaks), unpacked_(unpacked) {}
    ~tar_reader() override {
        if (a_) archive_read_free(a_);
    }
    ssize_t read(char *p, size_t n) override {
        if (!a_) {
            errno = ENOMEM;
            return -1;
        }
        if (!opened_) {
            opened_ = true;
            archive_read_support_format_tar(a_);
            if (!source_.open(a_)) return failed();
        }
        for (;;) {
            if (pending_break_) {
                pending_break_ = false;
                p[0] = '\n';
                ++breaks_;
                return 1;
            }
            if (!in_entry_) {
                if (ended_) return 0;
                archive_entry *e;
                int r = archive_read_next_header(a_, &e);
                if (r == ARCHIVE_EOF) {
                    ended_ = true;
                    if (!source_.rest_is_padding(uint64_t(archive_filter_bytes(a_, 0)))) {
                        member_.clear();
                        return failed();
                    }
                    return 0;
                }
                // ARCHIVE_RETRY too: a header that fails its checksum, past
                // which libarchive would look for the next, passing over a
                // member's worth of text.
                if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failed();
                if (archive_entry_filetype(e) != AE_IFREG) continue;  // folders, links, devices
                member_ = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
                in_entry_ = true;
            }
            la_ssize_t got = archive_read_data(a_, p, n);
            if (got < 0) return failed();
            if (got > 0) return ssize_t(got);
            in_entry_ = false;  // member_ names the last one, for a header after it
            pending_break_ = true;
        }
    }

private:
    ssize_t failed() {
        if (source_.system_failed()) {
            errno = source_.system_errno();
            return -1;
        }
        std::string where = std::to_string(archive_filter_bytes(a_, 0));
        if (unpacked_) where += " of the unpacked archive";
        std::string why = source_.why(a_, "corrupt tar archive", where);
        if (!member_.empty()) why += (in_entry_ ? " (in member " : " (after member ") + member_ + ")";
        return fail(why);
    }
    archive_source source_;
    archive *a_;
    std::atomic<uint64_t> &breaks_;
    bool opened_ = false;
    bool in_entry_ = false;
    bool ended_ = false;
    bool pending_break_ = false;
    bool unpacked_;
    std::string member_;
};

}  // namespace

bool text_reader::decide() {
    auto first = std::make_unique<prefixed>(std::move(raw_));
    if (!first->peek(HEAD_SIZE)) {
        error_ = first->error();
        return false;
    }
    found_ = packing_of(first->head());
    std::unique_ptr<byte_reader> text;
    std::string_view head = first->head();
    bool tar = holds_tar(head);
    switch (found_) {
    case packing::gzip: text = std::make_unique<gzip_reader>(std::move(first)); break;
    case packing::zstd: text = std::make_unique<zstd_reader>(std::move(first)); break;
    case packing::bzip2: text = std::make_unique<bzip2_reader>(std::move(first)); break;
    case packing::xz: text = std::make_unique<xz_reader>(std::move(first)); break;
    case packing::none: text = std::move(first); break;
    }
    if (found_ != packing::none) {
        auto inner = std::make_unique<prefixed>(std::move(text));
        if (!inner->peek(HEAD_SIZE)) {
            error_ = inner->error();
            return false;
        }
        tar = holds_tar(inner->head());
        text = std::move(inner);
    }
    tar_ = tar;
    if (tar) text = std::make_unique<tar_reader>(std::move(text), breaks_, found_ != packing::none);
    text_ = std::move(text);
    return true;
}

ssize_t text_reader::read(char *p, size_t n) {
    if (!text_ && !decide()) {
        errno = error_.empty() ? errno : EBADMSG;
        return -1;
    }
    ssize_t got = text_->read(p, n);
    if (got < 0) error_ = text_->error();
    return got;
}
