/*
 * Turns a client's eSCL ScanSettings document into a scan request in device pixels, and writes the
 * XML and TXT records that tell clients what they may ask for. ParseScanSettings checks mode,
 * format, resolution and region in turn and returns at the first failure. The mode and format
 * tables feed both the parser and the capabilities, so a row added to one of them is offered and
 * accepted together. Regions stay in 1/300 inch until the last step, which converts them to the
 * chosen resolution. Nothing is kept between calls.
 */
#include "scan_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <pugixml.hpp>

#include "scan_area.h"

namespace {

// Compared as exact strings when reading and declared on the root when writing. Clients may choose
// their own prefixes, so the parser matches on these URIs instead.
constexpr const char* kScanNs = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr const char* kPwgNs = "http://www.pwg.org/schemas/2010/12/sm";
// Written both to pwg:Version and to the vers TXT record, so the two announcements agree.
constexpr const char* kVersion = "2.63";
// The server's own elements: what eSCL has no field for.
constexpr const char* kTrqNs = "urn:trqscand";

// "scan:ColorMode" gives "ColorMode"; a name without a prefix comes back whole.
std::string LocalName(const pugi::xml_node& node) {
    const std::string name = node.name();
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The namespace URI of an element, from the xmlns declarations in scope.
std::string NamespaceOf(const pugi::xml_node& node) {
    const std::string name = node.name();
    const auto colon = name.find(':');
    // "pwg:Width" looks for the attribute xmlns:pwg, a plain "Width" for the default declaration
    // xmlns.
    const std::string attribute =
        colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    // pugixml does not resolve namespaces, so the ancestors are walked by hand. The walk starts at
    // the element itself because the nearest declaration wins.
    for (pugi::xml_node n = node; n; n = n.parent()) {
        if (const pugi::xml_attribute a = n.attribute(attribute.c_str())) {
            return a.value();
        }
    }
    // An undeclared prefix matches neither eSCL nor PWG, so its element is treated as absent.
    return "";
}

// The local name is compared before the namespace, which spares the walk up the tree for most
// siblings that don't match.
bool Is(const pugi::xml_node& node, const char* ns, const char* local) {
    return node.type() == pugi::node_element && LocalName(node) == local && NamespaceOf(node) == ns;
}

// The first child element with the namespace and local name.
pugi::xml_node Child(const pugi::xml_node& parent, const char* ns, const char* local) {
    for (pugi::xml_node child : parent.children()) {
        if (Is(child, ns, local)) {
            return child;
        }
    }
    // A null node: false in a condition, with empty text and no children, so callers can pass it
    // on unchecked.
    return {};
}

// Text of nothing but whitespace gives an empty string.
std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Reads the element's first text child only; indentation and line breaks around the value don't
// count.
std::string TextOf(const pugi::xml_node& node) { return Trim(node.child_value()); }

// A non-negative integer element; -1 when absent, -2 when not a number.
std::int64_t IntegerOf(const pugi::xml_node& node) {
    if (!node) {
        return -1;
    }
    const std::string text = TextOf(node);
    // Nine digits are at most 999999999, which fits 32 bits, so the later cast of the resolution
    // and the sums of offset and size can't overflow. Signs, decimals and an empty element all
    // give -2: "-5" is refused here and can't be mistaken for the -1 of an absent element.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -2;
    }
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The request inside the result keeps its defaults; callers go by the status and the text.
SettingsResult Reject(int status, const std::string& error) {
    SettingsResult result;
    result.status = status;
    result.error = error;
    return result;
}

// The parent is a handle, so passing it by value still changes the document. pugixml escapes the
// value on saving, so a name with & or < needs no care here.
void AddText(pugi::xml_node parent, const char* name, const std::string& value) {
    parent.append_child(name).text().set(value.c_str());
}

// pugixml adds a declaration of its own only when the document has none, so the one made by Root
// is the only one written.
std::string Serialize(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
}

// The declaration is appended first because it has to precede the root element. The returned
// handle is good only while doc lives.
pugi::xml_node Root(pugi::xml_document& doc, const char* name) {
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child(name);
    root.append_attribute("xmlns:scan") = kScanNs;
    root.append_attribute("xmlns:pwg") = kPwgNs;
    AddText(root, "pwg:Version", kVersion);
    return root;
}

struct ModeName {
    ColorMode mode;
    const char* name;
};
// Read in both directions: name to mode when parsing, mode to name when writing. The order here is
// the order in the capabilities.
constexpr ModeName kModes[] = {{ColorMode::Rgb24, "RGB24"},
                               {ColorMode::Gray8, "Grayscale8"},
                               {ColorMode::Rgb48, "RGB48"},
                               {ColorMode::Gray16, "Grayscale16"}};
// Also the order of the formats in the capabilities and in the pdl record.
constexpr DocFormat kFormats[] = {DocFormat::Jpeg, DocFormat::Pdf, DocFormat::Png};

// For the refusal text: rows of 300 and 600 would read "300, 600 dpi".
std::string ResolutionList() {
    std::string list;
    for (const ScanGeometry& row : kScanGeometry) {
        list += (list.empty() ? "" : ", ") + std::to_string(row.resolution);
    }
    return list + " dpi";
}

}  // namespace

const char* ColorModeName(ColorMode mode) {
    for (const ModeName& m : kModes) {
        if (m.mode == mode) {
            return m.name;
        }
    }
    return "";
}

// These strings are also what the parser compares a requested format with, letter for letter.
const char* DocFormatMime(DocFormat format) {
    switch (format) {
    case DocFormat::Jpeg: return "image/jpeg";
    case DocFormat::Pdf: return "application/pdf";
    case DocFormat::Png: return "image/png";
    }
    return "";
}

// Samples per pixel; with Depth this gives the pixel size, so Rgb48 is 3 samples of 16 bits, 6
// bytes.
int Channels(ColorMode mode) { return mode == ColorMode::Rgb24 || mode == ColorMode::Rgb48 ? 3 : 1; }
int Depth(ColorMode mode) { return mode == ColorMode::Rgb48 || mode == ColorMode::Gray16 ? 16 : 8; }

std::int32_t PixelType(ColorMode mode) {
    // The library's pixel types: 0 colour 24, 1 grey 8, 3 colour 48, 4 grey 16.
    switch (mode) {
    case ColorMode::Rgb24: return 0;
    case ColorMode::Gray8: return 1;
    case ColorMode::Rgb48: return 3;
    case ColorMode::Gray16: return 4;
    }
    return 0;
}

// At 300 dpi one pixel is one 1/300 inch, so the pixel counts serve directly as the bed's size in
// eSCL units.
std::int32_t BedWidth300() { return UsableWidthPixels(300); }
std::int32_t BedHeight300() { return MaxLines(300); }

// Status 400 means the document can't be read as settings; 409 means it can, but asks for
// something the scanner doesn't do. An absent intent or colour mode leaves the request's default
// in place.
SettingsResult ParseScanSettings(const std::string& body) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) {
        return Reject(400, "malformed XML");
    }
    const pugi::xml_node settings = doc.document_element();
    if (!Is(settings, kScanNs, "ScanSettings")) {
        return Reject(400, "no ScanSettings");
    }
    SettingsResult result;
    ScanRequest& request = result.request;

    // An absent source is taken as the platen.
    if (const pugi::xml_node source = Child(settings, kPwgNs, "InputSource");
        source && TextOf(source) != "Platen") {
        return Reject(409, "input source " + TextOf(source) + " not supported");
    }
    if (const pugi::xml_node intent = Child(settings, kScanNs, "Intent")) {
        // Other intents are accepted and simply leave the preview off.
        request.preview = TextOf(intent) == "Preview";
    }
    if (const pugi::xml_node mode = Child(settings, kScanNs, "ColorMode")) {
        const std::string name = TextOf(mode);
        const auto found = std::find_if(std::begin(kModes), std::end(kModes),
                                        [&](const ModeName& m) { return name == m.name; });
        if (found == std::end(kModes)) {
            return Reject(409, "colour mode " + name + " not supported");
        }
        request.mode = found->mode;
    }

    // DocumentFormatExt first, then DocumentFormat, else JPEG.
    std::string mime = "image/jpeg";
    // The extension element wins by being present: if it is empty or unknown the request is
    // refused, even with a valid DocumentFormat beside it.
    if (const pugi::xml_node ext = Child(settings, kScanNs, "DocumentFormatExt")) {
        mime = TextOf(ext);
    } else if (const pugi::xml_node format = Child(settings, kPwgNs, "DocumentFormat")) {
        mime = TextOf(format);
    }
    const auto format = std::find_if(std::begin(kFormats), std::end(kFormats),
                                     [&](DocFormat f) { return mime == DocFormatMime(f); });
    if (format == std::end(kFormats)) {
        return Reject(409, "format " + mime + " not supported");
    }
    request.format = *format;
    // Needs both the mode and the format, so it can't move above either.
    if (request.format == DocFormat::Jpeg && Depth(request.mode) == 16) {
        return Reject(409, "JPEG holds 8-bit samples only");
    }

    // Resolution: one the scanner has, exactly; none given is 300 dpi.
    const std::int64_t xres = IntegerOf(Child(settings, kScanNs, "XResolution"));
    const std::int64_t yres = IntegerOf(Child(settings, kScanNs, "YResolution"));
    if (xres == -2 || yres == -2) {
        return Reject(400, "resolution is not a number");
    }
    // One axis is enough: no X and a Y of 600 scans at 600.
    const std::int64_t asked = xres >= 0 ? xres : (yres >= 0 ? yres : 300);
    // A usable width of 0 stands for a resolution the scanner lacks. Two different axes are
    // refused even when each would do alone, since the request holds a single dpi.
    if (UsableWidthPixels(static_cast<std::int32_t>(asked)) == 0 || (xres >= 0 && yres >= 0 && xres != yres)) {
        return Reject(409, "resolution " + std::to_string(xres) + "x" + std::to_string(yres) +
                               " not supported (" + ResolutionList() + ")");
    }
    request.dpi = static_cast<std::int32_t>(asked);

    // Region in 1/300 inch; none, or a zero side, is the whole bed.
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    bool mustHonor = false;
    if (const pugi::xml_node regions = Child(settings, kPwgNs, "ScanRegions")) {
        for (pugi::xml_attribute a : regions.attributes()) {
            const std::string name = a.name();
            // The attribute counts under any prefix, but only with the value "true"; otherwise an
            // oversized region is clipped.
            if ((name == "MustHonor" || name.ends_with(":MustHonor")) && std::string(a.value()) == "true") {
                mustHonor = true;
            }
        }
        // Only the first region is read, in line with the MaxScanRegions of 1 in the capabilities.
        if (const pugi::xml_node region = Child(regions, kPwgNs, "ScanRegion")) {
            // The protocol's one unit; a region in any other would be misread.
            if (const pugi::xml_node units = Child(region, kPwgNs, "ContentRegionUnits");
                units && TextOf(units) != "escl:ThreeHundredthsOfInches") {
                return Reject(409, "region units " + TextOf(units) + " not supported (escl:ThreeHundredthsOfInches)");
            }
            w = IntegerOf(Child(region, kPwgNs, "Width"));
            h = IntegerOf(Child(region, kPwgNs, "Height"));
            x = IntegerOf(Child(region, kPwgNs, "XOffset"));
            y = IntegerOf(Child(region, kPwgNs, "YOffset"));
            // Has to come before the offsets are raised to 0, which would turn the -2 of an
            // unreadable offset into a valid one. An absent offset, -1, does become 0.
            if (w == -2 || h == -2 || x == -2 || y == -2) {
                return Reject(400, "region value is not a number");
            }
            x = std::max<std::int64_t>(x, 0);
            y = std::max<std::int64_t>(y, 0);
        }
    }
    const std::int64_t bedW = BedWidth300();
    const std::int64_t bedH = BedHeight300();
    if (w <= 0 || h <= 0) {
        // The offsets go too: kept, they would push a full-size region over the edge.
        x = y = 0;
        w = bedW;
        h = bedH;
    }
    if (w < kMinSide300 || h < kMinSide300) {
        return Reject(409, "region smaller than the minimum");
    }
    // Leaves at least the minimum side between the offset and the edge, so the clipping below
    // can't produce a region under the minimum.
    if (x + kMinSide300 > bedW || y + kMinSide300 > bedH) {
        return Reject(409, "region outside the bed");
    }
    if (x + w > bedW || y + h > bedH) {
        if (mustHonor) {
            return Reject(409, "region larger than the bed");
        }
        // Clips the far edge and keeps the offset: on a bed 2550 units wide, x 1000 with w 2000
        // becomes w 1550.
        w = std::min(w, bedW - x);
        h = std::min(h, bedH - y);
    }

    // The window as trqscan computes it from millimetres.
    const auto mm = [](std::int64_t v) { return static_cast<double>(v) * kMmPerInch / 300.0; };
    // The offsets come first because the size limits subtract them. Position and size are
    // converted separately, so rounding could carry their sum past the last usable pixel or line;
    // the two std::min calls hold it inside.
    request.offsetX = MmToPixels(mm(x), request.dpi);
    request.offsetY = MmToPixels(mm(y), request.dpi);
    request.width = std::min(MmToPixels(mm(w), request.dpi), UsableWidthPixels(request.dpi) - request.offsetX);
    request.lines = std::min(MmToPixels(mm(h), request.dpi), MaxLines(request.dpi) - request.offsetY);
    if (request.width < 1 || request.lines < 1) {
        return Reject(409, "region smaller than a pixel");
    }
    return result;
}

// Describes what ParseScanSettings accepts; a limit changed in one has to be changed in the other.
std::string CapabilitiesXml(const DeviceInfo& device) {
    pugi::xml_document doc;
    pugi::xml_node root = Root(doc, "scan:ScannerCapabilities");
    AddText(root, "pwg:MakeAndModel", device.makeAndModel);
    AddText(root, "scan:UUID", device.uuid);
    if (!device.adminUri.empty()) {
        AddText(root, "scan:AdminURI", device.adminUri);
    }
    pugi::xml_node caps = root.append_child("scan:Platen").append_child("scan:PlatenInputCaps");
    // Sides are in 1/300 inch, the unit the parser checks them in.
    AddText(caps, "scan:MinWidth", std::to_string(kMinSide300));
    AddText(caps, "scan:MaxWidth", std::to_string(BedWidth300()));
    AddText(caps, "scan:MinHeight", std::to_string(kMinSide300));
    AddText(caps, "scan:MaxHeight", std::to_string(BedHeight300()));
    AddText(caps, "scan:MaxScanRegions", "1");
    // Two profiles, so that what is offered is what is accepted: the 16-bit
    // modes have no JPEG.
    pugi::xml_node profiles = caps.append_child("scan:SettingProfiles");
    // Depth 8 lists RGB24 and Grayscale8 with all three formats, depth 16 lists RGB48 and
    // Grayscale16 with PDF and PNG.
    for (const int depth : {8, 16}) {
        pugi::xml_node profile = profiles.append_child("scan:SettingProfile");
        pugi::xml_node modes = profile.append_child("scan:ColorModes");
        for (const ModeName& m : kModes) {
            if (Depth(m.mode) == depth) {
                AddText(modes, "scan:ColorMode", m.name);
            }
        }
        pugi::xml_node formats = profile.append_child("scan:DocumentFormats");
        // Each format appears under both elements because the parser takes it from either.
        for (const char* element : {"pwg:DocumentFormat", "scan:DocumentFormatExt"}) {
            for (DocFormat f : kFormats) {
                if (depth == 8 || f != DocFormat::Jpeg) {
                    AddText(formats, element, DocFormatMime(f));
                }
            }
        }
        pugi::xml_node resolutions =
            profile.append_child("scan:SupportedResolutions").append_child("scan:DiscreteResolutions");
        // X and Y come from the same row, as unequal pairs are refused.
        for (const ScanGeometry& row : kScanGeometry) {
            pugi::xml_node r = resolutions.append_child("scan:DiscreteResolution");
            AddText(r, "scan:XResolution", std::to_string(row.resolution));
            AddText(r, "scan:YResolution", std::to_string(row.resolution));
        }
        AddText(profile.append_child("scan:ColorSpaces"), "scan:ColorSpace", "sRGB");
    }
    pugi::xml_node intents = caps.append_child("scan:SupportedIntents");
    for (const char* intent : {"Document", "TextAndGraphic", "Photo", "Preview"}) {
        AddText(intents, "scan:Intent", intent);
    }
    // Relies on the geometry table ending with its highest resolution.
    const std::string maxDpi = std::to_string(kScanGeometry.back().resolution);
    AddText(caps, "scan:MaxOpticalXResolution", maxDpi);
    AddText(caps, "scan:MaxOpticalYResolution", maxDpi);
    return Serialize(doc);
}

std::string StatusXml(const std::string& scannerState, const std::string& reason,
                      const std::vector<JobStatus>& jobs, const std::string& buttonScan) {
    pugi::xml_document doc;
    pugi::xml_node root = Root(doc, "scan:ScannerStatus");
    // Root declares only the two standard namespaces; the trq elements below need this one as
    // well.
    root.append_attribute("xmlns:trq") = kTrqNs;
    AddText(root, "pwg:State", scannerState);
    if (!reason.empty()) {
        AddText(root, "trq:StateMessage", reason);
    }
    if (!buttonScan.empty()) {
        AddText(root, "trq:LastButtonScan", buttonScan);
    }
    // With no jobs the list is left out altogether, not written empty.
    if (!jobs.empty()) {
        pugi::xml_node list = root.append_child("scan:Jobs");
        for (const JobStatus& job : jobs) {
            pugi::xml_node info = list.append_child("scan:JobInfo");
            // A path from the server's root, without a host, so it holds under whatever address
            // the client used.
            AddText(info, "pwg:JobUri", "/eSCL/ScanJobs/" + job.uuid);
            AddText(info, "pwg:JobUuid", job.uuid);
            AddText(info, "scan:Age", std::to_string(job.ageSeconds));
            AddText(info, "pwg:ImagesCompleted", std::to_string(job.imagesCompleted));
            AddText(info, "pwg:ImagesToTransfer", std::to_string(job.imagesToTransfer));
            AddText(info, "pwg:JobState", job.state);
            AddText(info.append_child("pwg:JobStateReasons"), "pwg:JobStateReason", job.reason);
            if (!job.message.empty()) {
                AddText(info, "trq:JobStateMessage", job.message);
            }
        }
    }
    return Serialize(doc);
}

// The strings a DNS-SD announcement carries, one key=value each. They repeat in short what the
// capabilities say, so a change of source, colour or version belongs in both.
std::vector<std::string> TxtRecords(const DeviceInfo& device) {
    std::string pdl;
    for (DocFormat f : kFormats) {
        if (!pdl.empty()) {
            pdl += ',';
        }
        // Gives "image/jpeg,application/pdf,image/png".
        pdl += DocFormatMime(f);
    }
    std::vector<std::string> txt = {"txtvers=1", std::string("vers=") + kVersion, "rs=eSCL",
                                    "ty=" + device.makeAndModel, "pdl=" + pdl,
                                    "cs=color,grayscale", "is=platen", "duplex=F",
                                    "UUID=" + device.uuid};
    // Left out when empty, as in the capabilities.
    if (!device.adminUri.empty()) {
        txt.push_back("adminurl=" + device.adminUri);
    }
    txt.push_back("note=");
    return txt;
}
