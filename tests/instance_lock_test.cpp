// The single-instance lock seen from one and from two processes.
#include <gtest/gtest.h>

#include <cstring>

#include "api/TRQScanSDK.h"
#include "support/child_process.h"

namespace {

constexpr const char* kChildLoad = "--child-load-driver";

class InstanceLockTest : public ::testing::Test {
protected:
    void TearDown() override { FreeDriver(); }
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kChildLoad) == 0) {
        // Exit code: what LoadDriver returned in this second process.
        return LoadDriver();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
