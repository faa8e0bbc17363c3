// CRC-32: published check values, and POSIX cksum and Python's zlib as
// independent computations.
#include "crc32.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const char kCheck[] = "123456789";

TEST(Crc32, CheckValues) {
    struct Row {
        uint32_t start;
        uint32_t final_xor;
        uint32_t expected;
        const char* name;
    };
    // Start value and final inversion are the only differences between the rows. The first two
    // expected values are complements of each other (0x0376E6E7 and 0xFC891918), and so are the
    // last two.
    const Row rows[] = {
        {0xFFFFFFFFu, 0, 0x0376E6E7u, "CRC-32/MPEG-2"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFC891918u, "CRC-32/BZIP2"},
        {0, 0xFFFFFFFFu, 0x765E7680u, "CRC-32/CKSUM (without the length)"},
        {0, 0, 0x89A1897Fu, "unreflected, no inversion"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(crc32_msb_update(kCheck, 9, r.start) ^ r.final_xor, r.expected);
    }
    // Zero bytes must hand the start value back unchanged, even with a null pointer. The piecewise
    // test below relies on this for its empty pieces.
    EXPECT_EQ(crc32_msb_update(kCheck, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(crc32_msb_update(nullptr, 0, 0), 0u);
}

TEST(Crc32, PiecewiseEqualsWhole) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(5000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint32_t whole = crc32_msb_update(data.data(), data.size(), 0xFFFFFFFFu);
    uint32_t crc = 0xFFFFFFFFu;
    size_t pos = 0;
    while (pos < data.size()) {
        // The draw is 0 to 299, so some pieces may be empty, and the minimum keeps the last one
        // inside the data. Each result is the start value of the next call.
        size_t n = std::min<size_t>(rng() % 300, data.size() - pos);
        crc = crc32_msb_update(data.data() + pos, n, crc);
        pos += n;
    }
    EXPECT_EQ(crc, whole);
}

// Random files of several lengths, written to a temporary folder.
class Crc32Files : public ::testing::Test {
protected:
    struct File {
        std::string path;
        std::vector<uint8_t> data;
    };
    std::vector<File> files;

    void SetUp() override {
        std::mt19937 rng(12345);
        // The lengths cover the empty file and the step from one length byte (255) to two (256),
        // which matters for cksum; 70001 needs three.
        for (size_t len : {0, 1, 3, 255, 256, 4096, 70001}) {
            File f;
            f.data.resize(len);
            for (auto& b : f.data) b = static_cast<uint8_t>(rng());
            f.path = ::testing::TempDir() + "crc32_test_XXXXXX";
            // mkstemp overwrites the X's in place, so path holds the real name afterwards.
            int fd = mkstemp(f.path.data());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, f.data.data(), len), static_cast<ssize_t>(len));
            close(fd);
            // Added only once it is fully written. If an assertion above ends SetUp early,
            // TearDown still removes the files listed so far.
            files.push_back(f);
        }
    }
    void TearDown() override {
        for (const File& f : files) std::remove(f.path.c_str());
    }

    // Standard output of a command, or an empty string when it fails.
    static std::string run(const std::string& command) {
        FILE* p = popen(command.c_str(), "r");
        if (!p) return "";
        std::string out;
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // The pipe has been read to its end by now, so the child cannot block on a full pipe. A
        // non-zero status throws away partial output.
        if (pclose(p) != 0) return "";
        return out;
    }
};

// POSIX cksum: the unreflected CRC from 0 over the data followed by its
// length (least significant byte first, as few bytes as needed), inverted.
TEST_F(Crc32Files, MatchesPosixCksum) {
    if (run("cksum /dev/null").empty()) GTEST_SKIP() << "cksum is not available";
    for (const File& f : files) {
        SCOPED_TRACE(f.data.size());
        std::vector<uint8_t> msg = f.data;
        // For 256 bytes this appends 0x00 then 0x01; for an empty file it appends nothing.
        for (uint64_t n = f.data.size(); n != 0; n >>= 8) msg.push_back(static_cast<uint8_t>(n));
        uint32_t ours = ~crc32_msb_update(msg.data(), msg.size(), 0);
        std::string out = run("cksum '" + f.path + "'");
        ASSERT_FALSE(out.empty());
        // cksum prints the checksum first, and strtoul stops at the blank after it.
        EXPECT_EQ(std::strtoul(out.c_str(), nullptr, 10), ours) << out;
    }
}

// zlib's reflected CRC-32 over bit-reversed bytes, bit-reversed, is the same
// polynomial started from 0xFFFFFFFF with a final inversion.
TEST_F(Crc32Files, MatchesZlibByBitReversal) {
    if (run("python3 -c 'import zlib; print(1)'").empty())
        GTEST_SKIP() << "python3 is not available";
    // rev8 maps each byte to its mirror image, for example 0x01 to 0x80. The script holds single
    // quotes only, because the command wraps it in double quotes.
    const char* script =
        "import sys, zlib\n"
        "rev8 = bytes(int(f'{b:08b}'[::-1], 2) for b in range(256))\n"
        "for path in sys.argv[1:]:\n"
        "    data = open(path, 'rb').read().translate(rev8)\n"
        "    print(int(f'{zlib.crc32(data):032b}'[::-1], 2))\n";
    std::string command = "python3 -c \"" + std::string(script) + "\"";
    for (const File& f : files) command += " '" + f.path + "'";
    std::string out = run(command);
    ASSERT_FALSE(out.empty()) << "python3 failed";
    const char* p = out.c_str();
    for (const File& f : files) {
        SCOPED_TRACE(f.data.size());
        char* end;
        unsigned long theirs = std::strtoul(p, &end, 10);
        // No digits consumed means Python printed fewer lines than there are files.
        ASSERT_NE(end, p);
        p = end;
        EXPECT_EQ(theirs, crc32_msb_update(f.data.data(), f.data.size(), 0xFFFFFFFFu) ^ 0xFFFFFFFFu);
    }
}

}  // namespace
