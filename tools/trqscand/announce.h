// The mDNS announcement of the server as a _uscan._tcp service, through the
// Avahi daemon. Without a daemon it logs why and does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Announcer {
public:
    virtual ~Announcer() = default;
};

// name: the instance name; port: the HTTP port; txt: key=value records.
std::unique_ptr<Announcer> StartAnnouncer(const std::string& name, std::uint16_t port,
                                          const std::vector<std::string>& txt);
