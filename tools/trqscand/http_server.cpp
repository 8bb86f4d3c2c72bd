/*
 * Runs an HTTP/1.1 server on libmicrohttpd and passes each complete request to one handler. The
 * library calls back on a thread per connection: an Exchange is made when the headers arrive,
 * gathers the body, holds the answer while it is sent and is freed when the request completes.
 * Size limits are checked on the headers, on the declared length and again as the body grows. A
 * separate thread enforces the time limit through a table of deadlines, which it shares with the
 * callbacks under one mutex. The end of the code opens the listening socket that the server then
 * takes over.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the numeric form of an IPv4 or IPv6 address, and an empty string for null or another
// family. With bracketV6, ::1 becomes [::1], ready for use in a URL; IPv4 is never bracketed.
std::string AddressText(const sockaddr* address, bool bracketV6) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) {
        return "";
    }
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
        return bracketV6 ? "[" + std::string(text) + "]" : text;
    }
    return "";
}

int SocketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

// One request on a connection, from its headers to its answer.
struct Exchange {
    HttpRequest request;
    // Running total kept by Header and compared with maxHeaderBytes; the request line is not
    // counted in it.
    std::size_t headerBytes = 0;
    bool refused = false;  // answered before its body was read
    // Kept here rather than in a local because the stream reader is called long after Access has
    // returned.
    HttpResponse response;
    bool streamEnded = false;
};

// The static methods are library callbacks; each that needs the server gets it back through cls.
// The handler runs on connection threads, so it must cope with several calls at once.
class MhdServer final : public HttpServer {
public:
    MhdServer(const HttpLimits& limits, Handler handler) : limits_(limits), handler_(std::move(handler)) {}
    ~MhdServer() override { Stop(); }

    bool Start(int listenSocket, std::string& error) {
        const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
        // The memory of a connection bounds the request line and headers it can hold.
        daemon_ = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &MhdServer::Access, this, MHD_OPTION_LISTEN_SOCKET, listenSocket,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits_.maxHeaderBytes + 16 * 1024),
            MHD_OPTION_CONNECTION_LIMIT, limits_.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            limits_.maxPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
            static_cast<unsigned>(limits_.idleTimeout.count()), MHD_OPTION_THREAD_STACK_SIZE,
            static_cast<size_t>(256 * 1024), MHD_OPTION_NOTIFY_COMPLETED, &MhdServer::Completed, this,
            MHD_OPTION_NOTIFY_CONNECTION, &MhdServer::Connection, this, MHD_OPTION_END);
        if (daemon_ == nullptr) {
            error = "the HTTP server did not start";
            // The socket is taken over even on failure, so the caller must not close it again.
            close(listenSocket);
            return false;
        }
        reaper_ = std::thread([this] { Reap(); });
        return true;
    }

    void Stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first call does the work and later ones return at once, so the destructor may
            // follow an explicit Stop. Setting the flag under the mutex means Reap cannot check
            // it, miss the notification and then go to sleep.
            if (stopping_.exchange(true)) {
                return;
            }
            wake_.notify_all();
        }
        if (reaper_.joinable()) {
            // Joined with the mutex released, since Reap needs it to leave its wait. The same
            // holds for stopping the daemon below, whose closing connections call Connection and
            // lock it too.
            reaper_.join();
        }
        if (daemon_ != nullptr) {
            MHD_stop_daemon(daemon_);
            daemon_ = nullptr;
        }
    }

private:
    struct Deadline {
        int socket = -1;
        // The maximum time point means no deadline.
        Clock::time_point at = Clock::time_point::max();
    };

    void SetDeadline(MHD_Connection* connection, Clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looks up without inserting: a connection that has no entry stays without one, so no
        // entry with socket -1 can arise here.
        if (const auto found = deadlines_.find(connection); found != deadlines_.end()) {
            found->second.at = at;
        }
    }

    // Ends connections whose request has taken too long, however slowly its
    // bytes keep coming: the shut-down socket reads as closed.
    void Reap() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_.load()) {
            // The wait releases the mutex for the callbacks. Deadlines are checked about four
            // times a second, so a 15 s limit takes effect between 15 and roughly 15.25 s.
            wake_.wait_for(lock, std::chrono::milliseconds(250));
            const auto now = Clock::now();
            for (auto& [connection, deadline] : deadlines_) {
                if (deadline.at <= now) {
                    // Shut down but not closed: the descriptor belongs to the library, and closing
                    // it here could let its number be reused while the library still holds it.
                    shutdown(deadline.socket, SHUT_RDWR);
                    // Disarmed so that the next rounds do not shut down the same socket again.
                    deadline.at = Clock::time_point::max();
                }
            }
        }
    }

    static void Connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<MhdServer*>(cls);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            // The clock starts with the connection, before any byte of a request, so a client that
            // connects and stays silent is ended too.
            self->deadlines_[connection] = Deadline{SocketOf(connection), Clock::now() + self->limits_.requestTimeout};
        } else {
            self->deadlines_.erase(connection);
        }
    }

    // Called when a request ends, whether well or not; this is where the Exchange made in Access
    // is freed.
    static void Completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code) {
        auto* self = static_cast<MhdServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*context);
        *context = nullptr;
        if (exchange != nullptr) {
            if (exchange->response.ended) {
                // A stream counts as complete only if its reader also reported kStreamEnd. One
                // that returned kStreamFail, or whose client left early, reports false.
                exchange->response.ended(code == MHD_REQUEST_TERMINATED_COMPLETED_OK &&
                                         (!exchange->response.stream || exchange->streamEnded));
            }
            delete exchange;
        }
        // The next request on a kept-alive connection has its own time.
        self->SetDeadline(connection, Clock::now() + self->limits_.requestTimeout);
    }

    static MHD_Result Header(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* exchange = static_cast<Exchange*>(cls);
        exchange->request.headers.emplace_back(key, value != nullptr ? value : "");
        // The 4 covers the colon, space and line end of a header line: Host with value abc counts
        // 4 + 3 + 4 = 11 bytes.
        exchange->headerBytes += std::strlen(key) + exchange->request.headers.back().second.size() + 4;
        return MHD_YES;
    }

    // The position argument is ignored because the reader delivers its bytes strictly in sequence.
    static ssize_t Read(void* cls, std::uint64_t, char* buffer, size_t size) {
        auto* exchange = static_cast<Exchange*>(cls);
        const long got = exchange->response.stream(buffer, size);
        if (got == kStreamEnd) {
            exchange->streamEnded = true;
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        // Zero counts as a failure like kStreamFail, so a reader with nothing ready has to wait
        // rather than return 0.
        return got > 0 ? got : MHD_CONTENT_READER_END_WITH_ERROR;
    }

    static MHD_Result Queue(MHD_Connection* connection, Exchange& exchange) {
        HttpResponse& r = exchange.response;
        // A streamed answer has no known size and is pulled through Read in blocks of up to 64
        // KiB; it keeps a pointer to the exchange, which must therefore live until Completed. A
        // plain body is copied by the library.
        MHD_Response* response =
            r.stream ? MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &MhdServer::Read, &exchange,
                                                         nullptr)
                     : MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) {
            return MHD_NO;
        }
        for (const auto& [name, value] : r.headers) {
            MHD_add_response_header(response, name.c_str(), value.c_str());
        }
        // The unread body would otherwise stand where the next request on the connection is
        // expected.
        if (exchange.refused) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
        // Drops only this function's reference; a queued response is kept by the library until it
        // is sent.
        MHD_destroy_response(response);
        LogLine(exchange.request.peer + " " + exchange.request.method + " " + exchange.request.path + " " +
                std::to_string(r.status));
        return queued;
    }

    // Answers a request whose body is not read, then closes the connection.
    static MHD_Result Refuse(MHD_Connection* connection, Exchange& exchange, int status, const char* text) {
        exchange.refused = true;
        exchange.response = HttpResponse::Text(status, text);
        return Queue(connection, exchange);
    }

    // The body grew past the bound while it was coming: the answer is written
    // on the connection's socket directly (the library queues answers only
    // before a body or after it), and the connection is closed unread.
    static MHD_Result RefuseMidBody(MHD_Connection* connection, Exchange& exchange) {
        const int socket = SocketOf(connection);
        // Content-Length must equal the length of the text after the blank line, here 20
        // characters, so change both together. The send leaves out the terminating zero.
        static constexpr char kAnswer[] =
            "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Content-Length: 20\r\n\r\nrequest body too big";
        if (socket >= 0) {
            (void)send(socket, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            // Only the sending side is closed: the client sees the end of the answer while its
            // remaining bytes can still be read.
            shutdown(socket, SHUT_WR);
            // A little of what is in flight is read and dropped, so that closing
            // does not reset the connection before the client reads the answer.
            char scrap[16 * 1024];
            const auto until = Clock::now() + std::chrono::milliseconds(300);
            // Bounded three ways: at most 16 reads of 16 KiB (256 KiB), about 300 ms in total, and
            // 50 ms of silence. A client that keeps sending cannot hold the thread here.
            for (int i = 0; i < 16 && Clock::now() < until; ++i) {
                pollfd p{socket, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0 || recv(socket, scrap, sizeof scrap, MSG_DONTWAIT) <= 0) {
                    break;
                }
            }
        }
        LogLine(exchange.request.peer + " " + exchange.request.method + " " + exchange.request.path + " 413");
        // MHD_NO makes the library close the connection.
        return MHD_NO;
    }

    // Called several times for one request: first with the headers only, then once per piece of
    // body, and last with no data, when the answer is due. The context pointer carries the
    // Exchange from call to call.
    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char* data, size_t* dataSize, void** context) {
        auto* self = static_cast<MhdServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*context);
        if (exchange == nullptr) {
            exchange = new Exchange;
            *context = exchange;
            HttpRequest& request = exchange->request;
            request.method = method;
            request.path = url;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &MhdServer::Header, exchange);
            const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            request.peer = AddressText(client != nullptr ? client->client_addr : nullptr, false);
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            // Asks the connection's own socket, so the address is the one the client reached even
            // when the server listens on all addresses.
            if (getsockname(SocketOf(connection), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
                request.localAddress = AddressText(reinterpret_cast<sockaddr*>(&local), true);
                request.localPort = ntohs(local.ss_family == AF_INET6
                                              ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            }
            if (request.headers.size() > self->limits_.maxHeaders ||
                exchange->headerBytes > self->limits_.maxHeaderBytes) {
                return Refuse(connection, *exchange, 431, "too many or too large header fields");
            }
            const std::string length_text = request.Header("Content-Length");
            // A body of exactly maxBody passes: with the default, 65536 is accepted and 65537
            // refused. A number too large for the type saturates and is refused. A missing or
            // non-numeric length gets through here and is caught by the running count below.
            if (!length_text.empty() && std::strtoull(length_text.c_str(), nullptr, 10) > self->limits_.maxBody) {
                return Refuse(connection, *exchange, 413, "request body too big");
            }
            // Returning without a queued answer tells the library to go on and read the body.
            return MHD_YES;
        }
        // The refusal is already queued, so whatever body still arrives is marked as consumed and
        // dropped.
        if (exchange->refused) {
            *dataSize = 0;
            return MHD_YES;
        }
        if (*dataSize > 0) {
            // Checked before appending, so the stored body never exceeds the limit: with 65000
            // bytes held, a piece of 1000 is refused at the default 65536.
            if (exchange->request.body.size() + *dataSize > self->limits_.maxBody) {
                return RefuseMidBody(connection, *exchange);
            }
            exchange->request.body.append(data, *dataSize);
            *dataSize = 0;
            return MHD_YES;
        }
        // The whole request is in: its time is up to the answer now.
        self->SetDeadline(connection, Clock::time_point::max());
        exchange->response = self->handler_(exchange->request);
        return Queue(connection, *exchange);
    }

    HttpLimits limits_;
    Handler handler_;
    MHD_Daemon* daemon_ = nullptr;
    // Guards deadlines_ and is the mutex wake_ waits on.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::map<MHD_Connection*, Deadline> deadlines_;
    std::thread reaper_;
};

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return "";
}

// Tells a header sent with an empty value from one that is absent, which Header cannot.
bool HttpRequest::Has(std::string_view name) const {
    for (const auto& header : headers) {
        if (EqualsNoCase(header.first, name)) {
            return true;
        }
    }
    return false;
}

HttpResponse HttpResponse::Text(int status, const std::string& text) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
    response.body = text + "\n";
    return response;
}

// Folds only the ASCII letters and ignores the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<HttpServer> StartHttpServer(int listenSocket, const HttpLimits& limits, HttpServer::Handler handler,
                                            std::string& error) {
    auto server = std::make_unique<MhdServer>(limits, std::move(handler));
    if (!server->Start(listenSocket, error)) {
        return nullptr;
    }
    return server;
}

// Tries the addresses the host resolves to in order and keeps the first that can be bound and
// listened on. Only the return value tells success: error may hold text from an earlier address
// that failed.
int ListenOn(const std::string& host, int port, int& boundPort, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0) {
        error = gai_strerror(failed);
        return -1;
    }
    int listening = -1;
    for (addrinfo* a = found; a != nullptr && listening < 0; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            continue;
        }
        // SO_REUSEADDR alone: SO_REUSEPORT would let a second server take the port unnoticed.
        const int yes = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 128) == 0) {
            listening = s;
        } else {
            // The error text is taken before close, which may change errno.
            error = std::strerror(errno);
            close(s);
        }
    }
    freeaddrinfo(found);
    if (listening < 0) {
        return -1;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Asks the system for the port, since with port 0 the number is chosen only at bind.
    getsockname(listening, reinterpret_cast<sockaddr*>(&local), &length);
    boundPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return listening;
}
