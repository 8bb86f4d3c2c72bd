// The capabilities the data source answers: what each offers under the
// current settings, and how a new value changes the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "settings.h"
#include "twain.h"

enum class Container { OneValue, Enumeration, Array };

struct CapView {
    std::uint16_t itemType = TWTY_UINT16;
    Container container = Container::OneValue;  // what MSG_GET answers with
    std::vector<std::uint32_t> items;  // the choices (Enumeration, Array)
    std::uint32_t current = 0;
    std::uint32_t byDefault = 0;
    bool settable = false;
};

struct CapContext {
    bool deviceOnline = false;
    std::vector<std::uint16_t> fileFormats;  // TWFF_* this build writes
};

// Every capability answered, CAP_SUPPORTEDCAPS included.
const std::vector<std::uint16_t>& SupportedCaps();
// false for a capability the source does not support.
bool DescribeCap(std::uint16_t cap, const Settings& settings, const CapContext& context, CapView& view);
// Applies a new current value (raw item bits); TWRC_SUCCESS, or
// TWRC_FAILURE with the reason in *condition.
std::uint16_t SetCap(std::uint16_t cap, std::uint32_t value, Settings& settings, const CapContext& context,
                     std::uint16_t* condition);
// Back to the default value.
void ResetCap(std::uint16_t cap, Settings& settings);
// Bytes of one item of a type; 0 for types the source never uses.
std::size_t ItemSize(std::uint16_t itemType);
