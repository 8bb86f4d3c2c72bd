// The transport front end serialises its callers: transfers, opens and closes
// issued from several threads at once never overlap in the backend, and the
// trace keeps one whole line per operation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/env.h"
#include "support/test_device_fixture.h"

namespace {

// Lets three threads call the transport at once and checks that they reach the backend one at a
// time. The device's read callbacks detect overlap with a shared counter, while the trace file
// shows that no operation was lost or torn. Results of single calls are ignored, because one
// thread keeps opening and closing the device under the others.
class TransportThreadsTest : public TestDeviceFixture {
protected:
    void TearDown() override {
        // Tracing ends and the library is reset before the file is removed, so no later operation
        // writes to it.
        Test_SetEnv("TRQSCAN_TRACE", "");
        TestDeviceFixture::TearDown();
        std::remove(path_.c_str());
    }
    std::string path_ = Platform_TempDirectory() + "trqscan_transport_threads_trace.txt";
};

TEST_F(TransportThreadsTest, CallsFromSeveralThreadsNeverOverlap) {
    std::remove(path_.c_str());
    Test_SetEnv("TRQSCAN_TRACE", path_);
    OpenDevice();

    // The device notices a second transfer arriving while one is under way.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    const auto busy = [&] {
        // fetch_add returns the previous value: the first caller gets 0, and one arriving before
        // it leaves gets 1 and is counted.
        if (inside.fetch_add(1) != 0) {
            overlaps.fetch_add(1);
        }
        // Staying inside for a while widens the window in which a missing lock would show.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        inside.fetch_sub(1);
    };
    device.onBulkRead = [&](std::uint8_t*, std::int32_t) {
        busy();
        return 1;
    };
    device.onControlRead = [&](std::uint16_t, std::uint16_t, std::uint16_t length, std::uint8_t* buffer) {
        busy();
        std::memset(buffer, 0, length);
        return 1;
    };

    constexpr int kRounds = 300;
    std::atomic<bool> go{false};
    // Holds each thread at its start until all three exist, so that their loops really run side by
    // side.
    const auto wait = [&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
    };
    std::thread reader([&] {
        wait();
        std::uint8_t buffer[64];
        for (int i = 0; i < kRounds; ++i) {
            Usb_BulkRead(buffer, sizeof buffer);
        }
    });
    std::thread poller([&] {
        wait();
        std::uint8_t buffer[2];
        for (int i = 0; i < kRounds; ++i) {
            Usb_ReadControl(0x18E, 0x0122, 2, buffer);
            Usb_WaitDeviceEvent(buffer, 1);
        }
    });
    std::thread opener([&] {
        wait();
        const std::uint8_t bytes[4] = {1, 2, 3, 4};
        for (int i = 0; i < kRounds; ++i) {
            // In the first round the device is still open from OpenDevice, so this also covers
            // opening an open device.
            Usb_OpenDevice(kScannerVendorId, kScannerProductId);
            Usb_BulkWrite(bytes, 4);
            Usb_CloseDevice();
        }
    });
    go.store(true);
    // All threads must finish before the checks: they use locals by reference, and the trace is
    // complete only then.
    reader.join();
    poller.join();
    opener.join();

    EXPECT_EQ(overlaps.load(), 0);
    // Every operation left exactly one whole line.
    std::ifstream in(path_);
    int lines = 0;
    int malformed = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // rfind with position 0 tests for a prefix. Only the prefix is fixed, since the result
        // after it depends on whether the device was open at that moment.
        const bool known = line.rfind("bin 64 ", 0) == 0 || line.rfind("cin 018e 0122 2 ", 0) == 0 ||
                           line.rfind("event 1 ", 0) == 0 || line.rfind("open 2e5a d041 ", 0) == 0 ||
                           line.rfind("bout 4 ", 0) == 0 || line == "close";
        malformed += known ? 0 : 1;
    }
    // Each round traces one line from the reader, two from the poller and three from the opener: 1
    // + 300 * 6 = 1801.
    EXPECT_EQ(lines, 1 + kRounds * 6);  // and the first open
    EXPECT_EQ(malformed, 0);
}

}  // namespace
