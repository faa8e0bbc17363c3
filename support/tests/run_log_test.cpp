// Run-log directories: the dated path, and paths too long for their buffers.
#include "run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class RunLog : public ::testing::Test {
protected:
    std::string base;
    void SetUp() override {
        base = ::testing::TempDir() + "run_log_test_XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
    }
    void TearDown() override {
        std::string command = "rm -rf '" + base + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

TEST_F(RunLog, CreatesDatedDirectory) {
    char out[1024];
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(make_run_log_dir(out, sizeof out, base.c_str(), "train"), 0);
    std::time_t after = std::time(nullptr);
    std::string path = out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, std::regex("(.*)/train/(\\d{8}-\\d{6})"))) << path;
    EXPECT_EQ(m[1].str(), base);
    EXPECT_TRUE(is_dir(path));
    // The name is the local time of the call.
    bool matches = false;
    for (std::time_t t = before; t <= after; t++) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[32];
        std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &tm);
        matches = matches || m[2].str() == name;
    }
    EXPECT_TRUE(matches) << m[2].str();
}

TEST_F(RunLog, ExistingNameDirectoryIsFine) {
    ASSERT_EQ(mkdir((base + "/runs").c_str(), 0777), 0);
    char out[1024];
    EXPECT_EQ(make_run_log_dir(out, sizeof out, base.c_str(), "runs"), 0);
    EXPECT_TRUE(is_dir(out));
}

TEST_F(RunLog, MissingBaseFails) {
    char out[1024];
    EXPECT_EQ(make_run_log_dir(out, sizeof out, (base + "/missing").c_str(), "runs"), -1);
}

// A path that does not fit is refused; nothing is created under a cut name.
TEST_F(RunLog, TooLongIsRefused) {
    char out[1024];
    // "<base>/<name>" longer than 1023 characters.
    std::string name(1024 - base.size(), 'n');
    EXPECT_EQ(make_run_log_dir(out, sizeof out, base.c_str(), name.c_str()), -1);
    EXPECT_STREQ(out, "");
    // "<base>/<name>" fits, but not with the dated part (16 more characters).
    name.assign(1023 - base.size() - 1 - 8, 'n');
    EXPECT_EQ(make_run_log_dir(out, sizeof out, base.c_str(), name.c_str()), -1);
    // The dated path fits 1023 characters but not the caller's buffer.
    char small[32];
    EXPECT_EQ(make_run_log_dir(small, sizeof small, base.c_str(), "runs"), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(make_run_log_dir(small, 0, base.c_str(), "runs"), -1);
    // Nothing was created by the refused calls.
    std::string listing;
    FILE* p = popen(("ls -A '" + base + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
    pclose(p);
    EXPECT_EQ(listing, "");
    // The same name with a buffer that just fits works.
    std::string expected_len_probe = base + "/runs/YYYYMMDD-hhmmss";
    std::string fit(expected_len_probe.size() + 1, '\0');
    EXPECT_EQ(make_run_log_dir(fit.data(), fit.size(), base.c_str(), "runs"), 0);
    EXPECT_EQ(std::string(fit.c_str()).size(), expected_len_probe.size());
}

}  // namespace
