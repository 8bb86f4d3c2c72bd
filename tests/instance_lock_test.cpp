// The single-instance lock seen from one and from two processes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/TRQScanSDK.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/library_state.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* kChildLoad = "--child-load-driver";

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override { Test_ResetLibraryState(); }
    void TearDown() override { Test_ResetLibraryState(); }
};

TEST_F(InstanceLockTest, SecondLoadInSameProcessFailsUntilFreed) {
    EXPECT_EQ(FreeDriver(), 1);  // without LoadDriver
    EXPECT_EQ(LoadDriver(), 1);
    EXPECT_EQ(LoadDriver(), 0);
    EXPECT_EQ(LoadDriver(), 0);
    EXPECT_EQ(FreeDriver(), 1);
    EXPECT_EQ(LoadDriver(), 1);
}

TEST_F(InstanceLockTest, SecondProcessSeesTheLockHeld) {
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(Test_RunSelf(kChildLoad), 0);
    // The first process keeps its lock.
    EXPECT_EQ(LoadDriver(), 0);
    EXPECT_EQ(Test_RunSelf(kChildLoad), 0);
    ASSERT_EQ(FreeDriver(), 1);
    EXPECT_EQ(Test_RunSelf(kChildLoad), 1);
    // The child's exit released its lock.
    EXPECT_EQ(LoadDriver(), 1);
}

TEST_F(InstanceLockTest, GetKeyStatusReportsAClaimedScanner) {
    ASSERT_EQ(LoadDriver(), 1);
    std::uint8_t key = 0x12;
    EXPECT_EQ(GetKeyStatus(&key), 0);
    EXPECT_EQ(key, 0xFF);
    // The probe of GetKeyStatus does not disturb the held lock.
    EXPECT_EQ(LoadDriver(), 0);
}


#if !defined(_WIN32)

// The lock file of a private lock name, so these tests never meet the
// scanner's own lock: a name without separators becomes /tmp/NAME.lock.
class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "trqscan-lock-test-" + std::to_string(getpid());
        path_ = "/tmp/" + name_ + ".lock";
        Clean();
    }
    void TearDown() override { Clean(); }

    void Clean() {
        unlink(path_.c_str());
        rmdir(path_.c_str());
        unlink((path_ + ".target").c_str());
    }

    // Runs Platform_AcquireNamedLock in a child, optionally as another user
    // and under the given umask. Returns its result (0 or 1), kHung when it
    // did not finish within five seconds, or -1 when the child failed.
    static constexpr int kHung = 100;
    int AcquireInChild(uid_t uid, mode_t mask) const {
        const pid_t pid = fork();
        if (pid < 0) {
            return -1;
        }
        if (pid == 0) {
            umask(mask);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
                _exit(99);
            }
            PlatformNamedLock lock;
            const int taken = Platform_AcquireNamedLock(name_.c_str(), &lock);
            Platform_ReleaseNamedLock(&lock);
            _exit(taken);
        }
        for (int waited = 0; waited < 500; ++waited) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : -1;
            }
            if (done < 0) {
                return -1;
            }
            Platform_SleepMs(10);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return kHung;
    }

    std::string name_;
    std::string path_;
};

TEST_F(LockFileTest, ModeDoesNotDependOnTheCreatorsUmask) {
    ASSERT_EQ(AcquireInChild(0, 077), 1);
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LockFileTest, LockFileOfOneUserServesAnother) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch between two user ids";
    }
    constexpr uid_t kFirstUser = 65534;
    constexpr uid_t kSecondUser = 65533;
    // The first user scans under umask 077 and leaves the file behind.
    ASSERT_EQ(AcquireInChild(kFirstUser, 077), 1);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kFirstUser);
    EXPECT_EQ(AcquireInChild(kSecondUser, 077), 1);
    // The file still excludes: held here, it is refused to the second user.
    PlatformNamedLock held;
    ASSERT_EQ(Platform_AcquireNamedLock(name_.c_str(), &held), 1);
    EXPECT_EQ(AcquireInChild(kSecondUser, 077), 0);
    Platform_ReleaseNamedLock(&held);
    EXPECT_EQ(AcquireInChild(kSecondUser, 077), 1);
}

TEST_F(LockFileTest, PlantedNonRegularFileIsRefusedAtOnce) {
    const std::string target = path_ + ".target";
    struct Case {
        const char* what;
        bool (*plant)(const std::string& path, const std::string& target);
    };
    const Case cases[] = {
        {"fifo", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0666) == 0; }},
        {"directory", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0777) == 0; }},
        {"symlink to a file",
         [](const std::string& p, const std::string& t) {
             const int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             return fd >= 0 && close(fd) == 0 && symlink(t.c_str(), p.c_str()) == 0;
         }},
        {"dangling symlink",
         [](const std::string& p, const std::string& t) { return symlink(t.c_str(), p.c_str()) == 0; }},
    };
    for (const Case& c : cases) {
        Clean();
        ASSERT_TRUE(c.plant(path_, target)) << c.what;
        EXPECT_EQ(AcquireInChild(0, 022), 0) << c.what;
        if (std::strcmp(c.what, "symlink to a file") == 0) {
            struct stat st {};
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "the link's target was changed";
        }
        if (std::strcmp(c.what, "dangling symlink") == 0) {
            struct stat st {};
            EXPECT_NE(stat(target.c_str(), &st), 0) << "a file was created through the link";
        }
    }
    // Once the planted entry is gone the lock works again.
    Clean();
    EXPECT_EQ(AcquireInChild(0, 022), 1);
}

#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kChildLoad) == 0) {
        // Exit code: what LoadDriver returned in this second process.
        return LoadDriver();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
