/*
 * Decides whether a name from a Host or Origin header means this server. The constructor builds a
 * fixed list of names; a query splits the header text, brings its name to the same form and looks
 * it up, then falls back to comparing a literal IP address with those of the machine's interfaces.
 * Both sides must pass through Lower, or equal names would not match. No name is resolved, so one
 * that merely points here through DNS is refused.
 */
#include "own_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

// Also drops one trailing dot, so "Box.LAN." and "box.lan" compare equal.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// A literal IPv4 or IPv6 address that belongs to this machine.
bool IsLocalAddress(const std::string& name) {
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, name.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    if (!isV4 && !isV6) {
        return false;
    }
    // A first byte of 127 is enough, so the whole IPv4 loopback block is accepted without the
    // interface list.
    if ((isV4 && (ntohl(v4.s_addr) >> 24) == 127) || (isV6 && IN6_IS_ADDR_LOOPBACK(&v6))) {
        return true;
    }
    ifaddrs* list = nullptr;
    // The list is read anew on each call, so an address gained or lost while the server runs is
    // noticed. A failure counts as not local.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) {
            continue;
        }
        if (isV4 && a->ifa_addr->sa_family == AF_INET) {
            found = std::memcmp(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, &v4, sizeof v4) == 0;
        } else if (isV6 && a->ifa_addr->sa_family == AF_INET6) {
            found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// The outputs may already be changed when this returns false, so callers must test the result
// first.
bool SplitHostPort(std::string_view text, std::string& name, int& port) {
    port = -1;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        name = std::string(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    // A colon and one to five digits: ":8080" builds 8, 80, 808, 8080. Five digits reach at most
    // 99999, which fits an int before the range check. An IPv6 address without brackets fails here
    // because of its second colon.
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
            return false;
        }
        int value = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 65535) {
            return false;
        }
        port = value;
    }
    return !name.empty();
}

OwnNames::OwnNames(std::string listenHost, std::string hostName, std::vector<std::string> extra) {
    for (std::string& name : extra) {
        names_.push_back(Lower(std::move(name)));
    }
    names_.push_back(Lower(listenHost));
    names_.push_back("localhost");
    if (!hostName.empty()) {
        hostName = Lower(hostName);
        names_.push_back(hostName);
        // The mDNS name: the first label of the host name under .local.
        names_.push_back(hostName.substr(0, hostName.find('.')) + ".local");
    }
}

bool OwnNames::IsOwnName(std::string name) const {
    name = Lower(std::move(name));
    return std::find(names_.begin(), names_.end(), name) != names_.end() || IsLocalAddress(name);
}

bool OwnNames::IsOwnHost(std::string_view host) const {
    std::string name;
    int port = -1;
    return SplitHostPort(host, name, port) && IsOwnName(name);
}

bool OwnNames::IsOwnOrigin(std::string_view origin, int localPort) const {
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) {
        return false;
    }
    std::string name;
    int port = -1;
    if (!SplitHostPort(origin.substr(scheme.size()), name, port)) {
        return false;
    }
    // An origin that states no port means port 80, the default of http.
    return (port == -1 ? 80 : port) == localPort && IsOwnName(name);
}
