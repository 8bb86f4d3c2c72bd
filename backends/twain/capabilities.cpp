/*
 * Turns the scan settings into answers to TWAIN capability queries, and new values back into
 * settings. DescribeCap builds a CapView from the current Settings and a CapContext; SetCap builds
 * the same view first and checks enumerated choices against it, so what is offered and what is
 * accepted cannot drift apart. Values travel as raw 32-bit item bits whatever their TWAIN type.
 * ResetCap copies single fields back from a default-constructed Settings. The caller owns the
 * Settings and decides in which protocol state they may change.
 */
#include "capabilities.h"

#include <algorithm>
#include <cmath>

#include "scan_area.h"

namespace {

// Source of the reported defaults and of the values ResetCap restores.
const Settings kDefaults;

// Choices and current value must both pass through here: DataSource::Answer finds the current item
// by comparing bits, so two different roundings would not match.
std::uint32_t Fix(double value) { return Fix32Bits(ToFix32(value)); }

// 300 dpi becomes about 118.11 pixels per centimetre. Inches and pixel units both keep the dpi
// figure.
double ResolutionInUnits(std::int32_t dpi, const Settings& settings) {
    return settings.units == TWUN_CENTIMETERS ? dpi / 2.54 : dpi;
}

// Reported per pixel: grey gives 8 or 16, RGB gives 24 or 48.
std::uint32_t BitDepthItem(const Settings& settings, bool sixteen) {
    const std::uint32_t perSample = sixteen ? 16 : 8;
    return settings.pixelType == TWPT_RGB ? perSample * 3 : perSample;
}

// The current value is not checked against the items. One that is missing from the list is later
// reported as index 0.
void Enumerate(CapView& view, std::uint16_t type, std::vector<std::uint32_t> items, std::uint32_t current,
               std::uint32_t byDefault) {
    view.itemType = type;
    view.container = Container::Enumeration;
    view.items = std::move(items);
    view.current = current;
    view.byDefault = byDefault;
    view.settable = true;
}

// Leaves the items empty, so Offered would refuse any value. A settable capability built here
// needs its own case in SetCap.
void OneValue(CapView& view, std::uint16_t type, std::uint32_t value, bool settable, std::uint32_t byDefault) {
    view.itemType = type;
    view.container = Container::OneValue;
    view.current = value;
    view.byDefault = byDefault;
    view.settable = settable;
}

// One fixed choice: setting it again is allowed, nothing else.
void Fixed(CapView& view, std::uint16_t value) { Enumerate(view, TWTY_UINT16, {value}, value, value); }

// Compares the full 32 bits, so a 16-bit item must arrive with its upper half zero, as
// DataSource::Capability delivers it.
bool Offered(const CapView& view, std::uint32_t value) {
    return std::find(view.items.begin(), view.items.end(), value) != view.items.end();
}

}  // namespace

// Built on the first call and shared afterwards. MSG_RESETALL walks this list too, so a new
// settable capability needs an entry here and a case in DescribeCap, SetCap and ResetCap.
const std::vector<std::uint16_t>& SupportedCaps() {
    static const std::vector<std::uint16_t> caps = {
        CAP_SUPPORTEDCAPS, CAP_XFERCOUNT, CAP_UICONTROLLABLE, CAP_INDICATORS, CAP_DEVICEONLINE,
        CAP_FEEDERENABLED, ICAP_XFERMECH, ICAP_PIXELTYPE, ICAP_BITDEPTH, ICAP_UNITS, ICAP_XRESOLUTION,
        ICAP_YRESOLUTION, ICAP_XNATIVERESOLUTION, ICAP_YNATIVERESOLUTION, ICAP_PHYSICALWIDTH,
        ICAP_PHYSICALHEIGHT, ICAP_SUPPORTEDSIZES, ICAP_COMPRESSION, ICAP_IMAGEFILEFORMAT, ICAP_PLANARCHUNKY,
        ICAP_PIXELFLAVOR, ICAP_BITORDER};
    return caps;
}

// TW_BOOL takes two bytes, not one. A result of 0 makes DataSource::Capability refuse the
// container.
std::size_t ItemSize(std::uint16_t itemType) {
    switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    default: return 0;
    }
}

// The view is cleared first, so items from an earlier call cannot survive; after a false return it
// holds the defaults.
bool DescribeCap(std::uint16_t cap, const Settings& s, const CapContext& context, CapView& view) {
    view = CapView{};
    switch (cap) {
    case CAP_SUPPORTEDCAPS:
        view.itemType = TWTY_UINT16;
        view.container = Container::Array;
        view.items.assign(SupportedCaps().begin(), SupportedCaps().end());
        return true;
    case CAP_XFERCOUNT:
        // The cast through 16 bits keeps -1 as 0x0000FFFF instead of sign-extending it to
        // 0xFFFFFFFF.
        OneValue(view, TWTY_INT16, static_cast<std::uint16_t>(s.xferCount), true,
                 static_cast<std::uint16_t>(kDefaults.xferCount));
        return true;
    case CAP_UICONTROLLABLE: OneValue(view, TWTY_BOOL, 1, false, 1); return true;
    case CAP_INDICATORS: OneValue(view, TWTY_BOOL, s.indicators ? 1 : 0, true, 1); return true;
    case CAP_DEVICEONLINE:
        OneValue(view, TWTY_BOOL, context.deviceOnline ? 1 : 0, false, context.deviceOnline ? 1 : 0);
        return true;
    // Settable so that an application may switch the feeder off; SetCap refuses to switch it on.
    case CAP_FEEDERENABLED: OneValue(view, TWTY_BOOL, 0, true, 0); return true;
    case ICAP_XFERMECH:
        Enumerate(view, TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, s.xferMech, kDefaults.xferMech);
        return true;
    case ICAP_PIXELTYPE:
        Enumerate(view, TWTY_UINT16, {TWPT_GRAY, TWPT_RGB}, s.pixelType, kDefaults.pixelType);
        return true;
    case ICAP_BITDEPTH:
        // Current and default both follow the current pixel type: with RGB the choices are 24 and
        // 48 and the default is 24, with grey they are 8 and 16 and the default is 8.
        Enumerate(view, TWTY_UINT16, {BitDepthItem(s, false), BitDepthItem(s, true)}, BitDepthItem(s, s.sixteenBit),
                  BitDepthItem(s, false));
        return true;
    case ICAP_UNITS:
        Enumerate(view, TWTY_UINT16, {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS}, s.units, kDefaults.units);
        return true;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        std::vector<std::uint32_t> items;
        for (const ScanGeometry& row : kScanGeometry) {
            items.push_back(Fix(ResolutionInUnits(row.resolution, s)));
        }
        Enumerate(view, TWTY_FIX32, std::move(items), Fix(ResolutionInUnits(s.resolution, s)),
                  Fix(ResolutionInUnits(kDefaults.resolution, s)));
        return true;
    }
    case ICAP_XNATIVERESOLUTION:
    case ICAP_YNATIVERESOLUTION: {
        // The last row of the table is reported as the native resolution, so the order of
        // kScanGeometry matters.
        const std::uint32_t optical = Fix(ResolutionInUnits(kScanGeometry.back().resolution, s));
        OneValue(view, TWTY_FIX32, optical, false, optical);
        return true;
    }
    case ICAP_PHYSICALWIDTH: {
        // The usable width depends on the resolution. If 2550 pixels were usable at 300 dpi, this
        // would give 2550 * 25.4 / 300 = 215.9 mm.
        const double mm = UsableWidthPixels(s.resolution) * kMmPerInch / s.resolution;
        OneValue(view, TWTY_FIX32, Fix(MmToUnits(mm, s)), false, Fix(MmToUnits(mm, s)));
        return true;
    }
    case ICAP_PHYSICALHEIGHT:
        OneValue(view, TWTY_FIX32, Fix(MmToUnits(kA4LengthMm, s)), false, Fix(MmToUnits(kA4LengthMm, s)));
        return true;
    case ICAP_SUPPORTEDSIZES:
        Enumerate(view, TWTY_UINT16, {TWSS_NONE, TWSS_A4, TWSS_USLETTER}, s.supportedSize, kDefaults.supportedSize);
        return true;
    case ICAP_IMAGEFILEFORMAT: {
        std::vector<std::uint32_t> items(context.fileFormats.begin(), context.fileFormats.end());
        Enumerate(view, TWTY_UINT16, std::move(items), s.fileFormat, kDefaults.fileFormat);
        return true;
    }
    case ICAP_COMPRESSION: Fixed(view, TWCP_NONE); return true;
    case ICAP_PLANARCHUNKY: Fixed(view, TWPC_CHUNKY); return true;
    case ICAP_PIXELFLAVOR: Fixed(view, TWPF_CHOCOLATE); return true;
    case ICAP_BITORDER: Fixed(view, TWBO_MSBFIRST); return true;
    default: return false;
    }
}

// Each refusal returns before a field is assigned, so a failed call leaves the settings as they
// were.
std::uint16_t SetCap(std::uint16_t cap, std::uint32_t value, Settings& s, const CapContext& context,
                     std::uint16_t* condition) {
    CapView view;
    if (!DescribeCap(cap, s, context, view)) {
        *condition = TWCC_CAPUNSUPPORTED;
        return TWRC_FAILURE;
    }
    if (!view.settable) {
        *condition = TWCC_CAPBADOPERATION;
        return TWRC_FAILURE;
    }
    *condition = TWCC_BADVALUE;
    // From here a bare TWRC_FAILURE means TWCC_BADVALUE; the success paths overwrite the
    // condition.
    switch (cap) {
    case CAP_XFERCOUNT: {
        // Read as signed 16 bits: 0xFFFF is -1 and accepted, 0xFFFE is -2 and refused, and so is
        // 0.
        const auto count = static_cast<std::int16_t>(value & 0xFFFF);
        if (count == 0 || count < -1) {
            return TWRC_FAILURE;
        }
        s.xferCount = count;
        break;
    }
    case CAP_INDICATORS: s.indicators = (value & 0xFFFF) != 0; break;
    case CAP_FEEDERENABLED:
        if ((value & 0xFFFF) != 0) {
            return TWRC_FAILURE;  // a flatbed has no feeder
        }
        break;
    case ICAP_XFERMECH:
        if (!Offered(view, value)) return TWRC_FAILURE;
        s.xferMech = static_cast<std::uint16_t>(value);
        break;
    case ICAP_PIXELTYPE:
        if (!Offered(view, value)) return TWRC_FAILURE;
        s.pixelType = static_cast<std::uint16_t>(value);
        break;
    case ICAP_BITDEPTH:
        // Bits per sample, or per pixel for colour; both conventions are in use.
        if (value == 8 || value == 24) {
            s.sixteenBit = false;
        } else if (value == 16 || value == 48) {
            s.sixteenBit = true;
        } else {
            return TWRC_FAILURE;
        }
        break;
    case ICAP_UNITS:
        if (!Offered(view, value)) return TWRC_FAILURE;
        s.units = static_cast<std::uint16_t>(value);
        break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        // Brought back to dpi before comparing: 118.11 per centimetre times 2.54 is 299.9994.
        const double wanted = FromFix32(Fix32FromBits(value)) * (s.units == TWUN_CENTIMETERS ? 2.54 : 1.0);
        for (const ScanGeometry& row : kScanGeometry) {
            // The half-dpi tolerance absorbs FIX32 rounding and the unit conversion. Both axes
            // share one resolution, so setting either changes both.
            if (std::fabs(row.resolution - wanted) < 0.5) {
                // Pixel units follow the resolution, so the frame keeps its pixels.
                s.resolution = row.resolution;
                *condition = TWCC_SUCCESS;
                return TWRC_SUCCESS;
            }
        }
        return TWRC_FAILURE;
    }
    case ICAP_SUPPORTEDSIZES:
        if (!Offered(view, value)) return TWRC_FAILURE;
        s.supportedSize = static_cast<std::uint16_t>(value);
        // A named size replaces the frame, in millimetres from the top left corner; TWSS_NONE
        // leaves the frame alone.
        if (value == TWSS_A4) {
            s.frame = FrameMm{0.0, 0.0, 210.0, 297.0};
        } else if (value == TWSS_USLETTER) {
            s.frame = FrameMm{0.0, 0.0, 215.9, 279.4};
        }
        break;
    case ICAP_IMAGEFILEFORMAT:
        if (!Offered(view, value)) return TWRC_FAILURE;
        s.fileFormat = static_cast<std::uint16_t>(value);
        break;
    default:
        // The fixed choices.
        if (!Offered(view, value)) return TWRC_FAILURE;
        // Nothing to store, because the single item offered is already in force.
        break;
    }
    *condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

// Ids without a field of their own fall through to the default case, which lets MSG_RESETALL pass
// the whole supported list. A single reset is checked for settable by the caller.
void ResetCap(std::uint16_t cap, Settings& s) {
    switch (cap) {
    case CAP_XFERCOUNT: s.xferCount = kDefaults.xferCount; break;
    case CAP_INDICATORS: s.indicators = kDefaults.indicators; break;
    case ICAP_XFERMECH: s.xferMech = kDefaults.xferMech; break;
    case ICAP_PIXELTYPE: s.pixelType = kDefaults.pixelType; break;
    case ICAP_BITDEPTH: s.sixteenBit = kDefaults.sixteenBit; break;
    case ICAP_UNITS: s.units = kDefaults.units; break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: s.resolution = kDefaults.resolution; break;
    case ICAP_SUPPORTEDSIZES: s.supportedSize = kDefaults.supportedSize; break;
    case ICAP_IMAGEFILEFORMAT: s.fileFormat = kDefaults.fileFormat; break;
    default: break;
    }
}
