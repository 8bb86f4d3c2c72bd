// Fixture for the acquisition tests: a fresh test device, an empty parameter
// record and a private temporary directory for the cache file; the thread is
// joined, the cache closed and the directory removed after every test.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "acquisition/delivery.h"
#include "acquisition/line_cache.h"
#include "api/scan_params.h"
#include "support/scratch_temp_dir.h"
#include "support/test_device_fixture.h"

class AcquisitionFixture : public TestDeviceFixture {
protected:
    explicit AcquisitionFixture(std::string tag) : tag_(std::move(tag)) {}

    void SetUp() override {
        TestDeviceFixture::SetUp();
        dir = Test_UseScratchTempDir(tag_);
    }
    void TearDown() override {
        TestDeviceFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;

private:
    std::string tag_;
};
