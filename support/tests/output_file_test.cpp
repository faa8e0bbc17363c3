// The output rule of the converters: what happens to each kind of existing
// name, and a write past the file-size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output_file.h"
#include "ref_helper.h"

namespace {

using support_test::temp_dir;

std::string read_file(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

void write_file(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Writes `data` to name by the rule; the errno value.
int write_whole(const std::string& name, const std::string& data) {
    output_file out;
    if (int e = output_file_open(&out, name.c_str())) return e;
    std::fwrite(data.data(), 1, data.size(), out.f);
    return output_file_commit(&out);
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(OutputFile, NewNamesAndRegularFilesAreReplacedWhole) {
    temp_dir tmp;
    const std::string out = tmp.file("out.bin");
    ASSERT_EQ(write_whole(out, "first"), 0);
    EXPECT_EQ(read_file(out), "first");
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(out) & 0777, 0666 & ~mask);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(write_whole(out, "second"), 0);
    EXPECT_EQ(read_file(out), "second");
    EXPECT_EQ(mode_of(out) & 0777, 0640u);
    EXPECT_EQ(entries(tmp.path), std::vector<std::string>{"out.bin"});
    // A discarded output leaves the old file and nothing else.
    output_file o;
    ASSERT_EQ(output_file_open(&o, out.c_str()), 0);
    std::fputs("lost", o.f);
    output_file_discard(&o);
    EXPECT_EQ(read_file(out), "second");
    EXPECT_EQ(entries(tmp.path), std::vector<std::string>{"out.bin"});
}

TEST(OutputFile, LinksAreFollowedToTheirTarget) {
    temp_dir tmp;
    write_file(tmp.file("target.bin"), "old");
    ASSERT_EQ(symlink("target.bin", tmp.file("link").c_str()), 0);
    ASSERT_EQ(symlink(tmp.file("link").c_str(), tmp.file("chain").c_str()), 0);
    ASSERT_EQ(symlink("new.bin", tmp.file("dangling").c_str()), 0);
    ASSERT_EQ(write_whole(tmp.file("link"), "via link"), 0);
    EXPECT_TRUE(is_link(tmp.file("link")));
    EXPECT_EQ(read_file(tmp.file("target.bin")), "via link");
    ASSERT_EQ(write_whole(tmp.file("chain"), "via chain"), 0);
    EXPECT_TRUE(is_link(tmp.file("chain")));
    EXPECT_TRUE(is_link(tmp.file("link")));
    EXPECT_EQ(read_file(tmp.file("target.bin")), "via chain");
    // A link to a name that does not exist yet creates it.
    ASSERT_EQ(write_whole(tmp.file("dangling"), "created"), 0);
    EXPECT_TRUE(is_link(tmp.file("dangling")));
    EXPECT_EQ(read_file(tmp.file("new.bin")), "created");
    ASSERT_EQ(symlink("loop", tmp.file("loop").c_str()), 0);
    EXPECT_EQ(write_whole(tmp.file("loop"), "x"), ELOOP);
    EXPECT_EQ(entries(tmp.path),
              (std::vector<std::string>{"chain", "dangling", "link", "loop", "new.bin", "target.bin"}));
}

TEST(OutputFile, FifosAndDevicesAreWrittenDirectly) {
    temp_dir tmp;
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(fifo); });
    EXPECT_EQ(write_whole(fifo, "through the fifo"), 0);
    // A reader still waiting for a writer (the FIFO was not written) ends.
    const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    reader.join();
    EXPECT_EQ(got, "through the fifo");
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    // A device node of our own, the same device as /dev/null.
    const std::string dev = tmp.file("null");
    if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(write_whole(dev, "discarded"), 0);
        EXPECT_TRUE(S_ISCHR(mode_of(dev)));
    }
    EXPECT_EQ(write_whole("/dev/full", "x"), ENOSPC);
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/full")));
    mkdir(tmp.file("folder").c_str(), 0700);
    EXPECT_EQ(write_whole(tmp.file("folder"), "x"), EISDIR);
    EXPECT_EQ(write_whole(tmp.file("no/such/out"), "x"), ENOENT);
}

// A file this user may not write is refused as cp refuses it. Root may
// write anything, so the check runs as an unprivileged user then.
TEST(OutputFile, WriteProtectedFilesAreRefused) {
    temp_dir tmp;
    ASSERT_EQ(chmod(tmp.path.c_str(), 0777), 0);
    const std::string out = tmp.file("protected.bin");
    write_file(out, "keep");
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    ASSERT_EQ(symlink("protected.bin", tmp.file("link").c_str()), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        const int a = write_whole(out, "replaced");
        const int b = write_whole(tmp.file("link"), "replaced");
        _exit(a == EACCES && b == EACCES ? 0 : 20);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(out), "keep");
    EXPECT_EQ(entries(tmp.path), (std::vector<std::string>{"link", "protected.bin"}));
}

// Asking first changes nothing, opens no FIFO and gives the errno value
// that opening would give.
TEST(OutputFile, CheckBeforeWriting) {
    temp_dir tmp;
    write_file(tmp.file("old.bin"), "keep");
    ASSERT_EQ(chmod(tmp.file("old.bin").c_str(), 0640), 0);
    ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(tmp.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("loop", tmp.file("loop").c_str()), 0);
    ASSERT_EQ(symlink("new2.bin", tmp.file("dangling").c_str()), 0);
    // A part of a name longer than a folder entry can be (255 bytes).
    const std::string too_long(256, 'n');
    ASSERT_EQ(symlink(too_long.c_str(), tmp.file("long_link").c_str()), 0);
    const struct {
        std::string name;
        int result;
    } cases[] = {
        {tmp.file("new.bin"), 0},    {tmp.file("old.bin"), 0},      {tmp.file("dangling"), 0},
        {tmp.file("fifo"), 0},       {"/dev/null", 0},              {tmp.file("folder"), EISDIR},
        {tmp.file("loop"), ELOOP},   {tmp.file("no/such/out"), ENOENT},
        {tmp.file("old.bin/x"), ENOTDIR},
        {tmp.file(too_long), ENAMETOOLONG}, {tmp.file(too_long + "/x"), ENAMETOOLONG},
        {tmp.file("long_link"), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_file_check(c.name.c_str()), c.result) << c.name;
        // Opening refuses the same names (a FIFO would wait for a reader).
        output_file o;
        if (c.result != 0) {
            EXPECT_EQ(output_file_open(&o, c.name.c_str()), c.result) << c.name;
        }
    }
    EXPECT_EQ(read_file(tmp.file("old.bin")), "keep");
    EXPECT_EQ(mode_of(tmp.file("old.bin")) & 0777, 0640u);
    EXPECT_EQ(entries(tmp.path),
              (std::vector<std::string>{"dangling", "fifo", "folder", "long_link", "loop", "old.bin"}));
}

// Past the file-size limit (`ulimit -f`) the write fails instead of the
// signal ending the program, and the temporary file goes.
TEST(OutputFile, FileSizeLimitIsAWriteError) {
    temp_dir tmp;
    const std::string out = tmp.file("big.bin");
    write_file(out, "old");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_DFL);
        const struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        _exit(write_whole(out, std::string(100000, 'x')) == EFBIG ? 0 : 20);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(out), "old");
    EXPECT_EQ(entries(tmp.path), std::vector<std::string>{"big.bin"});
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A name of one of the process's open descriptors is written in place
// through that descriptor: at the end where it appends, at its offset
// otherwise, into a pipe too; the file behind it is neither replaced nor
// truncated. Each row runs in a child whose descriptor `fd` is the log file
// (opened as the row says) or a pipe's end.
TEST(OutputFile, OpenDescriptorsAreWrittenInPlace) {
    temp_dir tmp;
    const std::string log = tmp.file("log.txt"), before = "line 1\nline 2\n";
    ASSERT_EQ(symlink("/dev/stdout", tmp.file("to_stdout").c_str()), 0);
    enum how { APPEND, AT_OFFSET, PIPE, READ_ONLY, CLOSED };
    const char* const how_names[] = {"appending", "at an offset", "a pipe", "read only", "closed"};
    const struct {
        std::string name;
        int fd;
        how open_as;
        int result;        // of output_file_check and of the write
        std::string after;  // the log or what the pipe got
    } rows[] = {
        {"/dev/stdout", 1, APPEND, 0, before + "out\n"},
        {"/dev/fd/1", 1, APPEND, 0, before + "out\n"},
        {"/proc/self/fd/1", 1, APPEND, 0, before + "out\n"},
        {tmp.file("to_stdout"), 1, APPEND, 0, before + "out\n"},
        {"/dev/stderr", 2, APPEND, 0, before + "out\n"},
        {"/dev/fd/7", 7, AT_OFFSET, 0, "line 1\nout\n 2\n"},
        {"/proc/thread-self/fd/7", 7, AT_OFFSET, 0, "line 1\nout\n 2\n"},
        {"/dev/stdout", 1, PIPE, 0, "out\n"},
        {"/dev/fd/7", 7, PIPE, 0, "out\n"},
        {"/proc/self/fd/7", 7, PIPE, 0, "out\n"},
        {"/dev/fd/7", 7, READ_ONLY, EBADF, before},
        {"/dev/fd/7", 7, CLOSED, EBADF, before},
        {"/dev/stdout", 1, CLOSED, EBADF, before},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name + ", " + how_names[r.open_as]);
        write_file(log, before);
        const ino_t inode = inode_of(log);
        int pipe_ends[2] = {-1, -1};
        int target = -1;
        if (r.open_as == PIPE) {
            ASSERT_EQ(pipe(pipe_ends), 0);
            target = pipe_ends[1];
        } else if (r.open_as != CLOSED) {
            target = open(log.c_str(), r.open_as == APPEND      ? O_WRONLY | O_APPEND
                                       : r.open_as == READ_ONLY ? O_RDONLY
                                                                : O_WRONLY);
            ASSERT_GE(target, 0);
            // Where a program that wrote "line 1\n" and went back would be.
            if (r.open_as == AT_OFFSET) {
                ASSERT_EQ(lseek(target, 7, SEEK_SET), 7);
            }
        }
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (target < 0) close(r.fd);  // (7 may be closed already)
            if (target >= 0 && dup2(target, r.fd) < 0) _exit(100);
            if (output_file_check(r.name.c_str()) != r.result) _exit(101);
            _exit(write_whole(r.name, "out\n"));
        }
        if (pipe_ends[1] >= 0) close(pipe_ends[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), r.result);
        if (r.open_as == PIPE) {
            char buf[64];
            const ssize_t n = read(pipe_ends[0], buf, sizeof buf);
            EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), r.after);
            close(pipe_ends[0]);
            EXPECT_EQ(read_file(log), before);
        } else {
            if (target >= 0) close(target);
            EXPECT_EQ(read_file(log), r.after);
        }
        EXPECT_EQ(inode_of(log), inode);
        EXPECT_EQ(entries(tmp.path), (std::vector<std::string>{"log.txt", "to_stdout"}));
    }
    // Named as itself, the file is still replaced whole: a reader that had
    // it open keeps the old contents.
    const int reader = open(log.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const ino_t inode = inode_of(log);
    ASSERT_EQ(write_whole(log, "new\n"), 0);
    EXPECT_EQ(read_file(log), "new\n");
    EXPECT_NE(inode_of(log), inode);
    char buf[64];
    const ssize_t n = pread(reader, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), before);
    close(reader);
}

// The input itself, reached by its name, a symbolic link or a hard link,
// is recognised; another file or a new name is not.
TEST(OutputFile, OutputThatIsTheInput) {
    temp_dir tmp;
    const std::string in = tmp.file("rec.wav"), other = tmp.file("other.wav");
    write_file(in, "audio");
    write_file(other, "audio");
    ASSERT_EQ(symlink("rec.wav", tmp.file("soft").c_str()), 0);
    ASSERT_EQ(link(in.c_str(), tmp.file("hard").c_str()), 0);
    const int fd = open(in.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        std::string name;
        bool same;
    } rows[] = {{in, true}, {tmp.file("soft"), true}, {tmp.file("hard"), true},
                {tmp.path + "/./rec.wav", true}, {other, false}, {tmp.file("new.txt"), false}};
    for (const auto& r : rows) {
        EXPECT_EQ(output_file_is_input(r.name.c_str(), fd), r.same) << r.name;
        EXPECT_EQ(output_file_is_input(r.name.c_str(), in.c_str()), r.same) << r.name;
        EXPECT_EQ(output_file_is_input(in.c_str(), r.name.c_str()), r.same) << r.name;
    }
    EXPECT_FALSE(output_file_is_input(in.c_str(), tmp.file("missing.wav").c_str()));
    close(fd);
}

}  // namespace
