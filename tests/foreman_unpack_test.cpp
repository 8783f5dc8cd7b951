// Compressed inputs and tar archives, made by the usual tools, read back
// through text_reader: the text they hold, or the failure they are.
#include "foreman_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Text long enough that a damaged byte lands inside compressed data.
std::string long_text() {
    std::string s;
    for (int i = 0; s.size() < 200000; ++i) s += "word" + std::to_string(i % 997) + (i % 13 ? " " : ",\n");
    return s;
}

class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        char stem[] = "/tmp/unpack_test_XXXXXX";
        ASSERT_NE(mkdtemp(stem), nullptr);
        dir_ = stem;
        write("a.txt", a);
        write("b.txt", b);
        write("long.txt", long_text());
        write("empty.txt", "");
        write("fake.txt", std::string("BZh9 is how this text begins, and it is no bzip2"));
        mkdir((dir_ + "/tree").c_str(), 0755);
        mkdir((dir_ + "/tree/sub").c_str(), 0755);
        write("tree/one.txt", a);
        write("tree/sub/two.txt", b);
        write("tree/sub/nothing.txt", "");
        ASSERT_EQ(symlink("one.txt", (dir_ + "/tree/link").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    // Runs a shell command in the folder; false when it failed.
    bool make(const std::string &command) {
        return std::system(("cd '" + dir_ + "' && { " + command + "; } 2>/dev/null").c_str()) == 0;
    }
    // What text_reader reads of the file named name, n bytes at a time;
    // the error instead when it fails.
    std::string read_back(const std::string &name, size_t n, bool &failed) {
        int fd = open((dir_ + "/" + name).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        text_reader r(std::make_unique<fd_reader>(fd));
        std::string out(n, '\0');
        std::string all;
        failed = false;
        for (;;) {
            ssize_t got = r.read(out.data(), n);
            if (got < 0) {
                failed = true;
                all = r.error().empty() ? std::string("system: ") + std::strerror(errno) : r.error();
                break;
            }
            if (got == 0) break;
            all.append(out.data(), size_t(got));
        }
        found_ = r.found();
        tar_ = r.tar();
        close(fd);
        return all;
    }
    off_t size_of(const std::string &name) {
        struct stat st;
        return stat((dir_ + "/" + name).c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir_;
    const std::string a = "Hello, naive world!\nThe cat";
    const std::string b = "sat on the mat.\n";
    packing found_ = packing::none;
    bool tar_ = false;
};

TEST_F(Unpack, ReadsWhatEachFormHolds) {
    const std::string members = a + "\n" + "\n" + b + "\n";  // one.txt, sub/nothing.txt, sub/two.txt
    struct row {
        const char *name;
        const char *command;  // makes out from the files above
        std::string text;
        packing found;
        bool tar;
    } rows[] = {
        {"plain text", "cp a.txt out", a, packing::none, false},
        {"text that begins as bzip2 does", "cp fake.txt out", "BZh9 is how this text begins, and it is no bzip2",
         packing::none, false},
        {"empty", "cp empty.txt out", "", packing::none, false},
        {"gzip", "gzip -c a.txt > out", a, packing::gzip, false},
        {"gzip, two members", "gzip -c a.txt > out && gzip -c b.txt >> out", a + b, packing::gzip, false},
        {"gzip of nothing", "gzip -c empty.txt > out", "", packing::gzip, false},
        {"gzip, long", "gzip -9 -c long.txt > out", long_text(), packing::gzip, false},
        {"bzip2", "bzip2 -c a.txt > out", a, packing::bzip2, false},
        {"bzip2 of nothing", "bzip2 -c empty.txt > out", "", packing::bzip2, false},
        {"xz", "xz -c a.txt > out", a, packing::xz, false},
        {"zstd", "zstd -q -c a.txt > out", a, packing::zstd, false},
        {"zstd, two frames", "zstd -q -c a.txt > out && zstd -q -c b.txt >> out", a + b, packing::zstd, false},
        {"zstd, long", "zstd -q -19 -c long.txt > out", long_text(), packing::zstd, false},
        {"tar: regular members only, each ended", "tar -C tree -cf out one.txt link sub", members, packing::none, true},
        {"tar.gz", "tar -C tree -czf out one.txt link sub", members, packing::gzip, true},
        {"tar.bz2", "tar -C tree -cjf out one.txt link sub", members, packing::bzip2, true},
        {"tar.xz", "tar -C tree -cJf out one.txt link sub", members, packing::xz, true},
        {"tar.zst", "tar -C tree -cf - one.txt link sub | zstd -q -c > out", members, packing::zstd, true},
        {"tar, POSIX format", "tar --format=posix -C tree -cf out one.txt link sub", members, packing::none, true},
        {"tar of a gzip member, not unpacked again", "gzip -c a.txt > a.gz && tar -cf out a.gz", "", packing::none, true},
        {"gzip padded with zeros after its member", "gzip -c a.txt > out && head -c 1000 /dev/zero >> out", a,
         packing::gzip, false},
        {"tar.gz padded to a large block", "tar -b 2000 -C tree -czf out one.txt", a + "\n", packing::gzip, true},
        // pzstd's frames follow a skippable frame that gives their sizes.
        {"zstd from pzstd", "pzstd -q -c a.txt > out", a, packing::zstd, false},
        {"zstd with a window past 128 MiB", "zstd -q --long=31 -c long.txt > out", long_text(), packing::zstd, false},
        {"tar, v7 format (no magic)", "tar --format=v7 -C tree -cf out one.txt", a + "\n", packing::none, true},
        {"tar with a volume label first", "tar --label=VOL -C tree -cf out one.txt", a + "\n", packing::none, true},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(make("rm -f out a.gz && " + std::string(r.command))) << r.name;
        for (size_t n : {size_t(1), size_t(7), size_t(1) << 16}) {
            bool failed;
            std::string got = read_back("out", n, failed);
            ASSERT_FALSE(failed) << r.name << ", " << n << " at a time: " << got;
            if (std::string(r.name).find("gzip member") != std::string::npos) {
                // The member's own bytes, as they are, then its line break.
                EXPECT_EQ(got.size(), size_t(size_of("a.gz")) + 1) << r.name;
                EXPECT_EQ(got.substr(0, 2), "\x1f\x8b") << r.name;
            } else {
                EXPECT_EQ(got, r.text) << r.name << ", " << n << " at a time";
            }
            EXPECT_EQ(found_, r.found) << r.name;
            EXPECT_EQ(tar_, r.tar) << r.name;
        }
    }
}

TEST_F(Unpack, ACorruptOrCutShortInputFailsSayingWhereAndNeverEndsQuietly) {
    // Damage: bytes changed in the middle of the data, or the file cut in
    // half.
    const std::string damage = "printf 'XXXXXXXX' | dd of=out bs=1 seek=$(($(stat -c %s out) / 2)) conv=notrunc status=none";
    const std::string halved = " > g && head -c $(($(stat -c %s g) / 2)) g > out";
    struct row {
        std::string name;  // its first word names the format the error names
        std::string command;
        std::string error;  // what error() begins with
        bool at_size;       // the error names the file's size as where it ended
        std::string has = "";  // and holds, when given
    } rows[] = {
        {"gzip cut short", "gzip -c long.txt" + halved, "gzip data cut short at byte ", true},
        {"gzip cut inside its trailer", "gzip -c long.txt > g && head -c $(($(stat -c %s g) - 3)) g > out",
         "gzip data cut short at byte ", true},
        {"gzip damaged", "gzip -c long.txt > out && " + damage, "", false},  // corrupt, or fails its check
        {"gzip then other bytes", "gzip -c a.txt > out && cat long.txt >> out",
         "bytes that are no gzip member after the last one, at byte ", false},
        // Too few to be read as a member's header, which was told as cut short.
        {"gzip then four other bytes", "gzip -c a.txt > g && cp g out && printf junk >> out",
         "bytes that are no gzip member after the last one, at byte ", false},
        {"gzip then zeros, then other bytes", "gzip -c a.txt > out && head -c 512 /dev/zero >> out && printf junk >> out",
         "bytes that are no gzip member after the last one, at byte ", false},
        {"zstd cut short", "zstd -q -c long.txt" + halved, "zstd data cut short at byte ", true},
        {"zstd damaged", "zstd -q -c long.txt > out && " + damage, "corrupt zstd data", false},
        {"bzip2 cut short", "bzip2 -c long.txt" + halved, "bzip2 data cut short at byte ", true},
        {"bzip2 damaged", "bzip2 -c long.txt > out && " + damage, "corrupt bzip2 data", false},
        {"xz damaged", "xz -c long.txt > out && " + damage, "corrupt xz data", false},
        {"tar cut inside a member", "tar -cf t long.txt && head -c 5000 t > out", "corrupt tar archive", false},
        {"gzip of a tar, cut short", "tar -czf - long.txt" + halved, "gzip data cut short at byte ", true},
        {"xz cut short", "xz -c long.txt" + halved, "xz data cut short at byte ", true},
        // A header that fails its checksum is no reason to pass over a member.
        {"tar with its second header damaged",
         "tar -cf out a.txt long.txt && printf X | dd of=out bs=1 seek=1024 conv=notrunc status=none",
         "corrupt tar archive", false, "near byte 1536 (after member a.txt)"},
        {"tar with its first header damaged",
         "tar -cf out a.txt && printf X | dd of=out bs=1 seek=0 conv=notrunc status=none", "corrupt tar archive",
         false},
        // A place in a compressed archive is one of the unpacked bytes.
        {"tar cut inside a member, then gzipped", "tar -cf t a.txt long.txt && head -c 5000 t | gzip -c > out",
         "corrupt tar archive", false, "of the unpacked archive (in member long.txt)"},
        {"bzip2 of nothing, cut inside its end's magic", "bzip2 -c empty.txt > g && head -c 6 g > out",
         "bzip2 data cut short at byte ", true},
        // The archive's end comes before the compressed data's: that is read
        // and checked to its end too.
        {"gzip of a tar, cut in its padding", "tar -b 2000 -cf - a.txt | gzip -c" + halved, "gzip data cut short at byte ",
         true},
        {"tar archives one after the other", "tar -czf t1 a.txt && tar -czf t2 b.txt && cat t1 t2 > out",
         "data after the end of the tar archive near byte ", false},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(make("rm -f out g t t1 t2 && " + r.command)) << r.name;
        bool failed;
        std::string got = read_back("out", 1 << 16, failed);
        ASSERT_TRUE(failed) << r.name << ": read " << got.size() << " bytes and ended";
        EXPECT_EQ(got.rfind("system:", 0), std::string::npos) << r.name << ": " << got;
        EXPECT_EQ(got.rfind(r.error, 0), 0u) << r.name << ": " << got;
        if (r.at_size) {
            EXPECT_EQ(got.rfind(r.error + std::to_string(size_of("out")), 0), 0u) << r.name << ": " << got;
        }
        EXPECT_NE(got.find("byte "), std::string::npos) << r.name << ": " << got;
        EXPECT_NE(got.find(r.has), std::string::npos) << r.name << ": " << got;
        EXPECT_NE(got.find(r.name.substr(0, r.name.find(' '))), std::string::npos) << r.name << ": " << got;
    }
}

TEST(UnpackHead, TellsPackingsByTheirFirstBytesNotByChance) {
    std::string tar_header(HEAD_SIZE, '\0');
    tar_header.replace(0, 5, "a.txt");
    tar_header.replace(257, 6, std::string("ustar\0", 6));
    tar_header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : tar_header) sum += c;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%06o", sum);
    std::string good = tar_header;
    good.replace(148, 7, std::string(octal, 6) + '\0');
    std::string bad = good;
    bad[0] = 'b';  // the checksum no longer holds
    // A v7 header: no magic, so told by its checksum.
    std::string v7 = tar_header;
    v7.replace(257, 6, std::string(6, '\0'));
    sum = 0;
    for (unsigned char c : v7) sum += c;
    std::snprintf(octal, sizeof octal, "%06o", sum);
    v7.replace(148, 7, std::string(octal, 6) + '\0');
    std::string v7_bad = v7;
    v7_bad[0] = 'b';
    // Text with "ustar" where the magic lies, and no zero byte.
    std::string text(HEAD_SIZE, 'x');
    text.replace(257, 6, "ustar ");
    struct row {
        std::string head;
        packing p;
        bool tar;
    } rows[] = {
        {"\x1f\x8b\x08rest", packing::gzip, false},
        {"\x1f\x8b", packing::none, false},  // too short to tell
        {std::string("\xfd" "7zXZ\0rest", 10), packing::xz, false},
        {"\x28\xb5\x2f\xfdrest", packing::zstd, false},
        {"\x5a\x2a\x4d\x18rest", packing::zstd, false},  // a skippable frame first
        {"\x6a\x2a\x4d\x18rest", packing::none, false},
        {"BZh91AY&SYrest", packing::bzip2, false},
        {"BZh91A", packing::none, false},  // the block's magic is ASCII: whole, or text
        {"BZh9\x17\x72", packing::bzip2, false},  // cut short within the end's magic
        {"BZh9", packing::none, false},
        {"BZh9 words", packing::none, false},
        {good, packing::none, true},
        // The magic's zero byte is no text's: a damaged archive, not text.
        {bad, packing::none, true},
        {v7, packing::none, true},
        {v7_bad, packing::none, false},
        {text, packing::none, false},
        {good.substr(0, 300), packing::none, false},
        {"plain words", packing::none, false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(packing_of(r.head), r.p) << r.head;
        EXPECT_EQ(holds_tar(r.head), r.tar) << r.head.substr(0, 12);
        EXPECT_EQ(packed(r.head), r.p != packing::none || r.tar);
    }
}

}  // namespace
