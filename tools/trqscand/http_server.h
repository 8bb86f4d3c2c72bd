// The HTTP server that faces the network: libmicrohttpd, one thread per
// connection, with every request bounded in size and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http_types.h"

struct HttpLimits {
    std::size_t maxBody = 64 * 1024;
    // The request line and all header lines of a request together.
    std::size_t maxHeaderBytes = 16 * 1024;
    unsigned maxHeaders = 64;
    unsigned maxConnections = 256;
    unsigned maxPerAddress = 64;
    // From a connection's start (or its last answer) to a whole request.
    std::chrono::seconds requestTimeout{15};
    // No byte moves either way: also bounds a client that stops reading.
    std::chrono::seconds idleTimeout{30};
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    virtual ~HttpServer() = default;
    // Ends every connection and waits for their threads.
    virtual void Stop() = 0;
};

// Listens on a bound, listening socket (taken over). nullptr with error set on failure.
std::unique_ptr<HttpServer> StartHttpServer(int listenSocket, const HttpLimits& limits, HttpServer::Handler handler,
                                            std::string& error);

// A listening TCP socket on host:port (port 0: any free one); -1 with error set.
int ListenOn(const std::string& host, int port, int& boundPort, std::string& error);
