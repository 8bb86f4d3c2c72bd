// The names a client may use for this server: what a Host or Origin header
// must name, so that a page on another site (or a rebound DNS name) cannot
// reach it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class OwnNames {
public:
    // listenHost: the address given to --listen; hostName: the machine's name.
    OwnNames(std::string listenHost, std::string hostName, std::vector<std::string> extra = {});

    // A Host header's value: one of the server's names, or a literal address of
    // this machine, with an optional port.
    bool IsOwnHost(std::string_view host) const;
    // An Origin header's value: http:// with one of the server's names and the
    // port the client reached.
    bool IsOwnOrigin(std::string_view origin, int localPort) const;

private:
    bool IsOwnName(std::string name) const;
    std::vector<std::string> names_;  // lower case, without a trailing dot
};

// Splits "name:port", "[v6]:port", "name" into its name and port (-1 without).
// false when the text is not of that form.
bool SplitHostPort(std::string_view text, std::string& name, int& port);
