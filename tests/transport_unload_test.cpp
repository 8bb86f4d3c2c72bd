// The transport and the simulated scanner outlive the static destructors: an
// unload hook that runs after them (as the library's does) can still use the
// open device, close it and open it again, and the trace still records it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/env.h"
#include "support/text_lines.h"
#include "transport/usb.h"

namespace {

constexpr const char* kChild = "--use-the-transport-after-the-static-destructors";
bool g_hookArmed = false;

std::string TracePath() { return Platform_TempDirectory() + "trqscan_transport_unload_trace.txt"; }

// Runs after the static destructors of this program (glibc runs the
// destructor functions last), which is when the library's unload hook runs.
__attribute__((destructor)) void AfterTheStaticDestructors() {
    if (!g_hookArmed) {
        return;
    }
    std::uint8_t answer[2] = {};
    const bool read = Usb_ReadControl(0x8E, 0x0B22, 2, answer) == 1;
    Usb_CloseDevice();
    const bool reopened = Usb_OpenDevice(kScannerVendorId, kScannerProductId) == 1;
    Usb_CloseDevice();
    Usb_CloseDevice();
    _exit(read && reopened ? 0 : 7);
}

// The child: opens the simulated scanner with the trace on and exits with
// the device open.
int RunChild() {
    alarm(30);  // a hook that hangs on destroyed state ends the child
    if (Usb_OpenDevice(kScannerVendorId, kScannerProductId) != 1) {
        return 3;
    }
    std::uint8_t answer[2] = {};
    if (Usb_ReadControl(0x8E, 0x0B22, 2, answer) != 1) {
        return 4;
    }
    g_hookArmed = true;
    return 0;
}

TEST(TransportUnloadTest, DeviceAndTraceSurviveTheStaticDestructors) {
    const std::string path = TracePath();
    std::remove(path.c_str());
    Test_SetEnv("TRQSCAN_DEVICE", "sim");
    Test_SetEnv("TRQSCAN_TRACE", path);
    const int code = Test_RunSelf(kChild);
    Test_SetEnv("TRQSCAN_DEVICE", "");
    Test_SetEnv("TRQSCAN_TRACE", "");
    EXPECT_EQ(code, 0);
    const std::vector<std::string> lines = Test_ReadLines(path);
    const std::vector<std::string> expected = {
        "open 2e5a d041 1", "cin 008e 0b22 2 1 0055",  // the child
        "cin 008e 0b22 2 1 0055", "close", "open 2e5a d041 1", "close", "close",  // the hook
    };
    EXPECT_EQ(lines, expected);
    std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == kChild) {
        return RunChild();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#else
// The C runtime here runs destructor functions before the static destructors,
// so the order this test relies on cannot be set up.
TEST(TransportUnloadTest, DeviceAndTraceSurviveTheStaticDestructors) {
    GTEST_SKIP() << "needs destructor functions that run after the static destructors";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#endif
