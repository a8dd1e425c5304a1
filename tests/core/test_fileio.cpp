/*
 * Exercises the durable file layer on a real file system: whole-file replacement, reading,
 * hashing, directory creation, setting damaged files aside, clearing stale temporaries and
 * locking. Fixture cases work in a fresh directory deleted afterwards, so counting its entries
 * shows whether a write left a temporary behind. Expected failures are compared by errno, taken
 * from the thrown OsError. The crash and locking cases fork children that share the directory and
 * report back through their exit status, so the parent has to reap them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fileio.h"
#include "core/sha256.h"

namespace fs = std::filesystem;
using namespace brivane::core;

namespace {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the template must be a writable string and
        // holds the real name only after the call.
        std::string tmpl = (fs::temp_directory_path() / "brivane-core-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // Counts direct children only, but hidden names too, so a leftover temporary whose name starts
    // with a dot is seen.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
    std::string dir;
};

// Gives 0 when `f` returns normally, which matches no expected errno. An exception of another type
// passes through and fails the test.
int os_errno_of(auto&& f) {
    try {
        f();
    } catch (const OsError& e) {
        return e.err;
    }
    return 0;
}

// Run `body` in a child process; true when it exits with status 0.
template <class F>
pid_t spawn(F&& body) {
    pid_t pid = ::fork();
    // The status starts at 1, so a body that throws is reported as a failure. Leaving by _exit
    // keeps the child from unwinding into the fixture's TearDown, which would delete the directory
    // the parent still uses.
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return pid;
}

// Blocks until the child ends and reaps it, so it can succeed only once per pid. Death by signal
// counts as failure because WIFEXITED is then false.
bool exited_ok(pid_t pid) {
    int st = 0;
    return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}


}  // namespace

TEST_F(TempDirTest, DurableWriteReplacesAndLeavesNoTemporary) {
    const std::string f = at("a.json");
    // A missing file is an empty optional, not an error.
    EXPECT_FALSE(read_file(f).has_value());
    std::string big(3 << 20, 'x');
    // A NUL inside the data shows that lengths, not terminators, decide how much is written and
    // read.
    big[12345] = '\0';
    write_file_durable(f, big);
    EXPECT_EQ(read_file(f), big);
    // Going from 3 MiB to 5 bytes would expose an old tail if the file were overwritten without
    // being cut.
    write_file_durable(f, "short");
    EXPECT_EQ(read_file(f), "short");
    EXPECT_EQ(entries(), 1u);
    // A name near the file system's limit still leaves room for the temporary.
    const std::string longname = at(std::string(250, 'n'));
    // Linux file systems commonly allow 255 bytes a name, so a temporary that added more than 5
    // bytes to this one could not be created.
    write_file_durable(longname, "y");
    EXPECT_EQ(read_file(longname), "y");
}

// A large file that a rewrite replaces is closed on a thread of its own:
// every replaced version is closed in the end, and whatever stood at the
// path (a FIFO here) is replaced without being waited on.  Both counts are
// taken once no close is in flight (an earlier test's included).
TEST_F(TempDirTest, ReplacedLargeFilesAreAllClosed) {
    auto open_fds = [] {
        wait_background_closes();
        // The iterator's own descriptor is counted too, but in both totals, so it cancels out.
        return std::distance(fs::directory_iterator("/proc/self/fd"), {});
    };
    const auto before = open_fds();
    const std::string f = at("big.json");
    ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
    std::string big(2 << 20, 'a');
    for (int i = 0; i < 20; ++i) {
        // A new first letter, 'a' to 't', sets each of the 20 versions apart, so the final read
        // proves that the last one won. The first write replaces the FIFO and the other 19 replace
        // a 2 MiB file.
        big[0] = static_cast<char>('a' + i);
        write_file_durable(f, big);
    }
    EXPECT_EQ(read_file(f), big);
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(TempDirTest, FailedWriteThrowsAndRemovesTemporary) {
    // A write does not create missing parent directories.
    EXPECT_EQ(os_errno_of([&] { write_file_durable(at("no/such/dir/f"), "x"); }), ENOENT);
    fs::create_directory(at("target"));
    EXPECT_EQ(os_errno_of([&] { write_file_durable(at("target"), "x"); }), EISDIR);
    // The one entry is the directory `target` itself, still empty, so the refused replacement left
    // no temporary beside it or inside it.
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_empty(at("target")));
}

// Parts beyond one writev batch (empty ones included, a large one among
// them) give the bytes of their concatenation; the file keeps its mode and
// a failure leaves no temporary, as the single-buffer write does.
TEST_F(TempDirTest, DurableWriteFromParts) {
    const std::string f = at("parts.json");
    std::vector<std::string> store;
    // Every seventh part is empty and the others hold 1 to 13 bytes. 5000 parts exceed the 1024
    // pieces Linux takes in one writev.
    for (int i = 0; i < 5000; ++i) store.push_back(i % 7 == 0 ? std::string() : std::string(1 + i % 13, char('a' + i % 26)));
    store[2500] = std::string(4 << 20, 'z');
    // The views point into the strings of `store`, so it must be complete before this line and
    // stay unchanged while `parts` is used.
    std::vector<std::string_view> parts(store.begin(), store.end());
    std::string joined;
    for (const auto& p : store) joined += p;
    write_file_durable(f, "old");
    // This is narrower than the usual mode of a new file, so a replacement that did not carry the
    // mode over would show.
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    write_file_durable_parts(f, parts);
    EXPECT_EQ(read_file(f), joined);
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An empty list of parts writes an empty file; it does not leave the old content in place.
    write_file_durable_parts(f, {});
    EXPECT_EQ(read_file(f), "");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(os_errno_of([&] { write_file_durable_parts(at("no/such/dir/f"), parts); }), ENOENT);
    // The explicit length 3 keeps the NUL in the path. The call must refuse it instead of acting
    // on "a", where a C string would end.
    EXPECT_THROW(write_file_durable_parts(std::string("a\0b", 3), parts), std::invalid_argument);
    EXPECT_EQ(entries(), 1u);
}

// Small parts are gathered into a staging block between the large ones: runs
// longer than the block, parts on either side of the size limit, and more
// pieces than one writev takes all come out in order.
TEST_F(TempDirTest, DurableWriteFromManySmallAndLargeParts) {
    const std::string f = at("mixed.json");
    const size_t sizes[] = {0, 1, 2, 511, 512, 513, 3000, 7};
    std::vector<std::string> store;
    for (int i = 0; i < 120000; ++i) {
        // The index steps back by one for each part and repeats once after every five: i = 0 to 5
        // picks 0, 7, 6, 5, 4, 4, giving sizes 0, 7, 3000, 513, 512, 512. This varies which sizes
        // stand next to each other.
        size_t n = sizes[(i * 7 + i / 5) % 8];
        // Three parts, at i = 39999, 79999 and 119999, become 1 MiB each.
        if (i % 40000 == 39999) n = 1 << 20;
        store.push_back(std::string(n, char('a' + i % 26)));
        // The capital marks where a part begins, so parts swapped or cut at the wrong place change
        // the bytes. An empty part has no first byte to set.
        if (n > 0) store.back()[0] = char('A' + i % 26);
    }
    std::vector<std::string_view> parts(store.begin(), store.end());
    std::string joined;
    for (const auto& p : store) joined += p;
    write_file_durable_parts(f, parts);
    EXPECT_EQ(read_file(f), joined);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(TempDirTest, ReadFileErrors) {
    EXPECT_EQ(os_errno_of([&] { read_file(dir); }), EISDIR);
    write_file_durable(at("f"), "x");
    // Only a missing file reads as empty; a path that runs through a regular file is an error.
    EXPECT_EQ(os_errno_of([&] { read_file(at("f/g")); }), ENOTDIR);
    try {
        read_file(dir);
    } catch (const OsError& e) {
        EXPECT_EQ(e.path, dir);
    }
}

TEST_F(TempDirTest, KilledWriterLeavesOneWholeVersion) {
    const std::string f = at("v");
    // The leading number is enough to rebuild the whole content: version 53 is "53:" followed by 3
    // * 4096 = 12288 times 'b'. A mix of two versions therefore cannot compare equal.
    auto version = [](int i) { return std::to_string(i) + ":" + std::string(static_cast<size_t>(i % 50) * 4096, 'a' + i % 26); };
    write_file_durable(f, version(0));
    // The kill comes 5 ms after the child is ready in the first round and 54 ms in the last, to
    // hit different points of a write.
    for (int round = 0; round < 8; ++round) {
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        pid_t pid = spawn([&] {
            ::close(pipefd[0]);
            (void)!::write(pipefd[1], "r", 1);
            // The loop has no end; only the SIGKILL stops this child.
            for (int i = 1;; ++i) write_file_durable(f, version(i));
            return 0;
        });
        ::close(pipefd[1]);
        char c;
        // Waits for the child's ready byte, so the delay does not include process start. The
        // parent has closed its own write end, so a child that dies early gives 0 here, not a
        // hang.
        ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
        ::close(pipefd[0]);
        ::usleep(static_cast<useconds_t>(5000 + round * 7000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        auto got = read_file(f);
        ASSERT_TRUE(got.has_value());
        // atoi stops at the colon and yields the version number.
        int i = std::atoi(got->c_str());
        EXPECT_EQ(*got, version(i)) << "torn file in round " << round;
    }
}

TEST_F(TempDirTest, MakeDirs) {
    make_dirs(at("a/b/c"));
    // Repeating the call on existing directories is not an error.
    make_dirs(at("a/b/c"));
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    write_file_durable(at("file"), "");
    // A regular file as the last component gives EEXIST; one in the middle of the path gives
    // ENOTDIR.
    EXPECT_EQ(os_errno_of([&] { make_dirs(at("file")); }), EEXIST);
    EXPECT_EQ(os_errno_of([&] { make_dirs(at("file/sub")); }), ENOTDIR);
}

TEST_F(TempDirTest, MoveAsideCorruptNeverOverwritesACopy) {
    const std::string f = at("chunks.json");
    // An empty result means that nothing was moved.
    EXPECT_EQ(move_aside_corrupt(f), "");
    write_file_durable(f, "{one");
    std::string first = move_aside_corrupt(f);
    write_file_durable(f, "{two");
    // Both moves can fall within the same second, the resolution of the timestamp, so the second
    // copy must get another name or it would replace the first.
    std::string second = move_aside_corrupt(f);
    ASSERT_NE(first, "");
    ASSERT_NE(second, "");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(f + ".corrupt-", 0), 0u);
    EXPECT_EQ(first.size(), f.size() + 9 + 15);  // ".corrupt-" + YYYYMMDDTHHMMSS
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(read_file(first), "{one");
    EXPECT_EQ(read_file(second), "{two");
}

TEST_F(TempDirTest, HashRegularFilesOnly) {
    // 200001 bytes are 3125 SHA-256 blocks of 64 and one byte more, so the last block is a partial
    // one.
    std::string data(200001, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    write_file_durable(at("f"), data);
    EXPECT_EQ(sha256_file_hex(at("f")), sha256_hex(data));
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    EXPECT_EQ(os_errno_of([&] { sha256_file_hex(at("pipe")); }), EINVAL);
    // Reading this device never reaches an end, so the type has to be checked before hashing
    // starts.
    EXPECT_EQ(os_errno_of([&] { sha256_file_hex("/dev/zero"); }), EINVAL);
    EXPECT_EQ(os_errno_of([&] { sha256_file_hex(dir); }), EISDIR);
    // Unlike read_file, hashing treats a missing file as an error.
    EXPECT_EQ(os_errno_of([&] { sha256_file_hex(at("missing")); }), ENOENT);
}

TEST_F(TempDirTest, ReadFileTakesRegularFilesOnlyWithoutBlocking) {
    // A FIFO with no writer would block an ordinary open; /dev/zero never ends.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    EXPECT_EQ(os_errno_of([&] { read_file(at("pipe")); }), EINVAL);
    fs::create_symlink("/dev/zero", at("zero"));
    EXPECT_EQ(os_errno_of([&] { read_file(at("zero")); }), EINVAL);
    write_file_durable(at("f"), "data");
    fs::create_symlink(at("f"), at("link"));
    EXPECT_EQ(read_file(at("link")), "data");  // a link to a regular file is read
    // Neither is moved aside as damaged: there is nothing in them to keep.
    EXPECT_EQ(move_aside_corrupt(at("pipe")), "");
    EXPECT_EQ(move_aside_corrupt(at("zero")), "");
    EXPECT_TRUE(fs::is_fifo(at("pipe")));
    EXPECT_TRUE(fs::is_symlink(at("zero")));
}

TEST_F(TempDirTest, StaleTemporaryFilesOfDeadWritersAreRemoved) {
    // The child has to be reaped as well as finished: until then its pid still exists and could
    // pass for a running writer.
    pid_t dead = spawn([] { return 0; });
    ASSERT_TRUE(exited_ok(dead));
    auto temp = [&](const std::string& folder, const std::string& target, long pid) {
        std::string p = folder + "/." + target + ".tmp-" + std::to_string(pid) + ".0123456789abcdef";
        write_file_durable(p, "partial");
        return p;
    };
    make_dirs(at("sub/deeper"));
    std::string gone1 = temp(dir, "a.json", dead), gone2 = temp(at("sub/deeper"), "b", dead);
    std::string mine = temp(dir, "a.json", ::getpid()), parent = temp(dir, "c", ::getppid());
    std::string other = temp(dir, "notes", dead), too_deep = temp(at("sub/deeper"), "x", dead);
    write_file_durable(at(".a.json.tmp-12.short"), "not a temporary name");

    // Depth 0 looks in `dir` alone, and the list limits removal to temporaries of a.json. The one
    // for "notes" stays for that reason, and `mine` stays because its writer is this process.
    EXPECT_EQ(remove_stale_temp_files(dir, 0, {"a.json"}), 1u);
    EXPECT_FALSE(fs::exists(gone1));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(remove_stale_temp_files(dir, 1), 1u);  // "notes"; "deeper" is two levels down
    EXPECT_TRUE(fs::exists(gone2) && fs::exists(too_deep));
    EXPECT_EQ(remove_stale_temp_files(dir, 2), 2u);
    EXPECT_FALSE(fs::exists(gone2) || fs::exists(too_deep));
    // The first two have running owners; the third lacks the 16 hex digits at the end of a
    // temporary name.
    EXPECT_TRUE(fs::exists(mine) && fs::exists(parent) && fs::exists(at(".a.json.tmp-12.short")));
    // -1 means no usable owner: 0 is not the pid of a writer, and 99999999999 does not fit a
    // 32-bit pid.
    EXPECT_EQ(temp_file_owner(".x.tmp-0.0123456789abcdef"), -1);
    EXPECT_EQ(temp_file_owner(".x.tmp-99999999999.0123456789abcdef"), -1);
    EXPECT_EQ(temp_file_owner(".x.tmp-7.0123456789abcdef"), 7);
}

TEST_F(TempDirTest, LockFileIsNeverALink) {
    const std::string lock = at(".lock");
    fs::create_symlink(at("outside/lock"), lock);  // dangling
    try {
        FileLock held(lock);
        ADD_FAILURE() << "a lock through a link was taken";
    } catch (const OsError& e) {
        EXPECT_EQ(e.err, ELOOP);
        EXPECT_EQ(e.reason, "Lock file is a symbolic link, not a regular file");
    }
    // Nothing was created on the far side of the link.
    EXPECT_FALSE(fs::exists(at("outside")));
    fs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(os_errno_of([&] { FileLock held(lock); }), EINVAL);
}

TEST_F(TempDirTest, FileLockExcludesOtherProcesses) {
    // Nobody creates "locks" beforehand, so the children's first FileLock has to, possibly several
    // at once.
    const std::string lock = at("locks/.lock");
    const std::string counter = at("n");
    write_file_durable(counter, "0");
    constexpr int kProcs = 4, kRounds = 100;
    pid_t pids[kProcs];
    for (auto& pid : pids) {
        pid = spawn([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The lock is held to the end of the round and so covers both read and write.
                // Without it two children could read the same value and one increment would be
                // lost, leaving less than 4 * 100 = 400.
                FileLock held(lock);
                int v = std::atoi(read_file(counter)->c_str());
                ::sched_yield();
                write_file_durable(counter, std::to_string(v + 1));
            }
            return 0;
        });
    }
    for (pid_t pid : pids) EXPECT_TRUE(exited_ok(pid));
    EXPECT_EQ(read_file(counter), std::to_string(kProcs * kRounds));
}

TEST_F(TempDirTest, FileLockIsReleasedAtScopeEnd) {
    const std::string lock = at(".lock");
    auto try_from_child = [&] {
        return exited_ok(spawn([&] {
            // flock belongs to the open file description, so the child opens the file anew to
            // compete with the parent. There is no O_CREAT, so the lock file must still exist
            // after release, and LOCK_NB makes a held lock fail at once.
            int fd = ::open(lock.c_str(), O_RDWR);
            return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
        }));
    };
    {
        FileLock held(lock);
        EXPECT_FALSE(try_from_child());
    }
    EXPECT_TRUE(try_from_child());
}

TEST(FileIo, PathsHoldingNulAreRefused) {
    // Joined from pieces because a single literal would end at its NUL when converted to a string.
    const std::string bad = std::string("/tmp/x") + '\0' + "y";
    EXPECT_THROW(brivane::core::read_file(bad), std::invalid_argument);
    EXPECT_THROW(brivane::core::write_file_durable(bad, "z"), std::invalid_argument);
    EXPECT_THROW(brivane::core::make_dirs(bad), std::invalid_argument);
}
