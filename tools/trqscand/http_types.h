// A request as the HTTP server hands it to the router, and the answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string localAddress;  // the address the client reached, as a URL host ("[::1]" for IPv6)
    int localPort = 0;
    std::string peer;  // the client's address, for the log

    // The first header of that name (case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
    bool Has(std::string_view name) const;
};

// What a streamed body's reader returns besides a byte count.
inline constexpr long kStreamEnd = -1;   // the body is whole
inline constexpr long kStreamFail = -2;  // cut off: the client sees an incomplete transfer

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is sent in chunks as the reader fills them (at most
    // `size` bytes, more than 0 unless it ends).
    std::function<long(char* buffer, std::size_t size)> stream;
    // Called once the exchange ends: true when the streamed body went out whole.
    std::function<void(bool complete)> ended;

    static HttpResponse Text(int status, const std::string& text);
};

bool EqualsNoCase(std::string_view a, std::string_view b);
