/*
 * Announces a network service over mDNS through avahi-daemon and keeps it announced when the
 * daemon restarts or the name is taken. StartAnnouncer builds the object and Start connects it;
 * from then on Avahi's callbacks drive everything. OnClient follows the daemon's state and calls
 * Publish once it runs, Publish fills and commits the entry group, and OnGroup receives the
 * outcome and publishes again under another name after a collision. After the poll thread starts,
 * the callbacks alone use the name and the group until the destructor stops that thread, so there
 * is no lock.
 */
#include "announce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "log.h"

namespace {

constexpr const char* kServiceType = "_uscan._tcp";

// All callbacks run on Avahi's own poll thread, or inside avahi_client_new.
class AvahiAnnouncer final : public Announcer {
public:
    AvahiAnnouncer(std::string name, std::uint16_t port, std::vector<std::string> txt)
        : name_(std::move(name)), port_(port), txt_(std::move(txt)) {}

    // On failure the members set so far stay in place, and the destructor releases them when
    // StartAnnouncer drops the object.
    bool Start() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) {
            LogLine("mDNS: cannot start the Avahi poll thread; not announced");
            return false;
        }
        int error = 0;
        // AVAHI_CLIENT_NO_FAIL lets creation succeed without a running daemon; the client then
        // reports the connecting state and waits. OnClient can run inside this call, before
        // client_ is assigned, which is why it works with the client passed to it.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, OnClient, this, &error);
        if (client_ == nullptr) {
            LogLine(std::string("mDNS: cannot reach avahi-daemon (") + avahi_strerror(error) + "); not announced");
            return false;
        }
        // The thread starts last, so until here callbacks run only on the calling thread.
        if (avahi_threaded_poll_start(poll_) < 0) {
            LogLine("mDNS: cannot start the Avahi poll thread; not announced");
            return false;
        }
        return true;
    }

    // The order matters: stopping the thread first ensures that no callback runs while the client
    // is freed, and the client uses the poll object, so that goes last.
    ~AvahiAnnouncer() override {
        if (poll_ != nullptr) {
            avahi_threaded_poll_stop(poll_);
        }
        if (client_ != nullptr) {
            avahi_client_free(client_);  // frees the entry group too
        }
        if (poll_ != nullptr) {
            avahi_threaded_poll_free(poll_);
        }
    }

private:
    static void OnClient(AvahiClient* client, AvahiClientState state, void* data) {
        auto* self = static_cast<AvahiAnnouncer*>(data);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->Publish(client); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is in conflict or still being registered, so the entries are
            // withdrawn; the running state that follows publishes them again.
            if (self->group_ != nullptr) {
                avahi_entry_group_reset(self->group_);
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: a new client waits for it to return.
                // The old client takes its entry group with it.
                LogLine("mDNS: avahi-daemon went away; the service is announced again once it is back");
                // Cleared before the new client is created, since its callback may call Publish at
                // once and must not find the freed group.
                self->group_ = nullptr;
                avahi_client_free(client);
                int error = 0;
                self->client_ = avahi_client_new(avahi_threaded_poll_get(self->poll_), AVAHI_CLIENT_NO_FAIL,
                                                 OnClient, self, &error);
                if (self->client_ == nullptr) {
                    LogLine(std::string("mDNS: cannot reach avahi-daemon (") + avahi_strerror(error) +
                            "); not announced");
                }
            } else {
                LogLine(std::string("mDNS: ") + avahi_strerror(avahi_client_errno(client)) + "; not announced");
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->group_ = nullptr;
            LogLine("mDNS: avahi-daemon is not running; the service is announced once it starts");
            break;
        }
    }

    static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
        auto* self = static_cast<AvahiAnnouncer*>(data);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            LogLine("mDNS: announced '" + self->name_ + "' as " + kServiceType + " on port " +
                    std::to_string(self->port_));
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // The daemon found the name in use on the network after the commit. Avahi derives the
            // next name, for example "Scanner" to "Scanner #2", and name_ keeps it for later
            // announcements too.
            char* alternative = avahi_alternative_service_name(self->name_.c_str());
            self->name_ = alternative;
            avahi_free(alternative);
            self->Publish(avahi_entry_group_get_client(group));
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            LogLine(std::string("mDNS: announcement failed: ") +
                    avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    // Can run repeatedly on the same client: the group is created once and then emptied and
    // refilled.
    void Publish(AvahiClient* client) {
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(client, OnGroup, this);
            if (group_ == nullptr) {
                LogLine(std::string("mDNS: cannot create the entry group: ") +
                        avahi_strerror(avahi_client_errno(client)));
                return;
            }
        }
        // Removes entries from an earlier run, which would otherwise clash with the ones added
        // below.
        avahi_entry_group_reset(group_);
        AvahiStringList* list = nullptr;
        // Prepending reverses the order: add from the last so txtvers comes first.
        for (auto it = txt_.rbegin(); it != txt_.rend(); ++it) {
            list = avahi_string_list_add(list, it->c_str());
        }
        // Unspecified interface and protocol mean all of them, and the null domain and host select
        // the defaults. The call copies the list, so it can be freed straight after.
        int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), name_.c_str(), kServiceType,
                                                          nullptr, nullptr, port_, list);
        avahi_string_list_free(list);
        // A clash with a service on this same host is reported here directly rather than through
        // OnGroup. Publish starts over with the next name and rebuilds the list.
        if (result == AVAHI_ERR_COLLISION) {
            char* alternative = avahi_alternative_service_name(name_.c_str());
            name_ = alternative;
            avahi_free(alternative);
            Publish(client);
            return;
        }
        if (result >= 0) {
            // Nothing is announced before the commit. Success here only means the request was
            // accepted; OnGroup logs the announcement once it is established.
            result = avahi_entry_group_commit(group_);
        }
        if (result < 0) {
            LogLine(std::string("mDNS: cannot announce: ") + avahi_strerror(result));
        }
    }

    std::string name_;
    std::uint16_t port_;
    std::vector<std::string> txt_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
};

}  // namespace

std::unique_ptr<Announcer> StartAnnouncer(const std::string& name, std::uint16_t port,
                                          const std::vector<std::string>& txt) {
    auto announcer = std::make_unique<AvahiAnnouncer>(name, port, txt);
    // A null result means there is no announcement, with the reason already logged. Otherwise the
    // service stays announced for as long as the caller keeps the returned object.
    if (!announcer->Start()) {
        return nullptr;
    }
    return announcer;
}
