// unpack_bench: how fast one thread decompresses files, through libarchive
// and through the format's own library (zlib, ISA-L's igzip, libzstd), so
// that foreman reads each format the faster way.
//   unpack_bench FILE...   (each .gz or .zst; prints MB/s out per way)
#include <archive.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loads the given files into memory, then times several decompressors over the same bytes in one
// thread, which keeps disk reads out of the figures. Each decoder overwrites one output buffer
// again and again and returns the number of bytes it produced; main adds these up per way and
// divides by the elapsed time. A decoder that meets an error stops and returns its count so far,
// so rates compare fairly only between ways that print the same total.
std::vector<unsigned char> slurp(const char *path) {
    std::vector<unsigned char> all;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return all;
    unsigned char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
    close(fd);
    return all;
}

constexpr size_t out_size = 1 << 20;

size_t by_archive(const std::vector<unsigned char> &in) {
    archive *a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_zstd(a);
    // The raw format presents the decompressed stream as a single entry, so one header read is
    // enough.
    archive_read_support_format_raw(a);
    archive_read_open_memory(a, in.data(), in.size());
    archive_entry *e;
    size_t total = 0;
    std::vector<char> out(out_size);
    if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        for (la_ssize_t n; (n = archive_read_data(a, out.data(), out.size())) > 0;) total += size_t(n);
    }
    archive_read_free(a);
    return total;
}

size_t by_zlib(const std::vector<unsigned char> &in) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own.
    inflateInit2(&z, 16 + MAX_WBITS);
    std::vector<unsigned char> out(out_size);
    z.next_in = const_cast<unsigned char *>(in.data());
    z.avail_in = uInt(in.size());
    size_t total = 0;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        int r = inflate(&z, Z_NO_FLUSH);
        // Added before the status is checked, so the last, partly filled buffer counts too:
        // 1000000 bytes left of 1048576 adds 48576.
        total += out.size() - z.avail_out;
        if (r == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            inflateReset(&z);  // another member
        } else if (r != Z_OK) {
            break;
        }
    }
    inflateEnd(&z);
    return total;
}

size_t by_isal(const std::vector<unsigned char> &in) {
    inflate_state s;
    isal_inflate_init(&s);
    // Selects gzip framing; without it the decoder would take the header for raw deflate data.
    s.crc_flag = ISAL_GZIP;
    s.next_in = const_cast<unsigned char *>(in.data());
    s.avail_in = uint32_t(in.size());
    std::vector<unsigned char> out(out_size);
    size_t total = 0;
    for (;;) {
        s.next_out = out.data();
        s.avail_out = uint32_t(out.size());
        int r = isal_inflate(&s);
        total += out.size() - s.avail_out;
        if (r != ISAL_DECOMP_OK) break;
        // isal_inflate returns ISAL_DECOMP_OK at the end of a member as well as in the middle, so
        // block_state is what tells the end.
        if (s.block_state == ISAL_BLOCK_FINISH) {
            if (s.avail_in == 0) break;
            // The input position is saved over the reset and set again with crc_flag, so the next
            // gzip member starts at its first byte whatever the reset clears.
            unsigned char *next = s.next_in;
            uint32_t left = s.avail_in;
            isal_inflate_reset(&s);
            s.crc_flag = ISAL_GZIP;
            s.next_in = next;
            s.avail_in = left;
        }
    }
    return total;
}

size_t by_zstd(const std::vector<unsigned char> &in) {
    ZSTD_DCtx *d = ZSTD_createDCtx();
    std::vector<unsigned char> out(out_size);
    ZSTD_inBuffer i{in.data(), in.size(), 0};
    size_t total = 0;
    // ZSTD_decompressStream advances i.pos and goes on to a following frame by itself, so no reset
    // is needed between frames.
    while (i.pos < i.size) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        size_t r = ZSTD_decompressStream(d, &o, &i);
        total += o.pos;
        if (ZSTD_isError(r)) break;
    }
    ZSTD_freeDCtx(d);
    return total;
}

}  // namespace

int main(int argc, char **argv) {
    // gz and zst say which formats a way can read; main uses them to choose the ways it runs.
    struct way {
        const char *name;
        size_t (*run)(const std::vector<unsigned char> &);
        bool gz, zst;
    } ways[] = {{"libarchive", by_archive, true, true},
                {"zlib", by_zlib, true, false},
                {"isa-l", by_isal, true, false},
                {"libzstd", by_zstd, false, true}};
    std::vector<std::vector<unsigned char>> files;
    bool gz = false;
    for (int i = 1; i < argc; ++i) {
        files.push_back(slurp(argv[i]));
        // 1f 8b are gzip's magic bytes. One such file sets gz for the whole run, so the files of a
        // run need to share a format.
        if (files.back().size() > 2 && files.back()[0] == 0x1f && files.back()[1] == 0x8b) gz = true;
    }
    for (const way &w : ways) {
        // With gz set, libarchive, zlib and isa-l run; otherwise libarchive and libzstd.
        if (gz ? !w.gz : !w.zst) continue;
        auto t0 = std::chrono::steady_clock::now();
        size_t total = 0;
        for (const auto &f : files) total += w.run(f);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // MB here is a million bytes: 500000000 bytes in 2 s prints 250.0.
        std::printf("%-11s %12zu bytes out  %7.3f s  %7.1f MB/s\n", w.name, total, s, double(total) / s / 1e6);
    }
}
