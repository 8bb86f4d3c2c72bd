// A one-pixel white page, for tests of the simulated scanner's protocol where
// what lies under the glass does not matter.
#pragma once

#include <memory>

#include "simulator/sim_device.h"

inline std::shared_ptr<SimPage> Test_WhitePixelPage() {
    auto page = std::make_shared<SimPage>();
    page->width = 1;
    page->height = 1;
    page->rgb.assign(3, 65535);
    return page;
}
