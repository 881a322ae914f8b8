#include "BrokerClient.h"

#include "NameLookup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#ifdef _WIN32
#include <winsock2.h>
#endif

namespace movara::cli::publish {
namespace {

// Readings handed to libmosquitto at a time; the rest wait in our queue, where they can be
// counted and, when the queue is full, dropped.
constexpr std::size_t kMaxInFlight = 20;
constexpr int kMaxBackoffS = 60;

// The MQTT 5 reason codes a CONNACK or DISCONNECT may carry that this client tells apart.
constexpr int kRcUnsupportedProtocol = 0x84, kRcClientIdNotValid = 0x85, kRcBadLogin = 0x86, kRcNotAuthorized = 0x87,
              kRcBanned = 0x8A, kRcBadAuthenticationMethod = 0x8C, kRcSessionTakenOver = 0x8E;
// MQTT 5's message expiry interval property identifier.
constexpr int kPropMessageExpiry = 2;

// CONNACK codes that will not change by trying again: a wrong protocol, a rejected client id,
// a bad login. "Server unavailable" (3.1.1's 3, MQTT 5's 0x88) and "busy" are retried.
bool RefusalIsFinal(int rc, bool v5)
{
    if (!v5)
        return rc == 1 || rc == 2 || rc == 4 || rc == 5;
    return rc == kRcUnsupportedProtocol || rc == kRcClientIdNotValid || rc == kRcBadLogin || rc == kRcNotAuthorized
           || rc == kRcBanned || rc == kRcBadAuthenticationMethod;
}

// Why a broker's certificate was refused, by OpenSSL's verify result (X509_V_ERR_*), in the
// words a technician can act on; the three usual causes have their own.
std::string CertificateProblem(long code, const BrokerSettings& s)
{
    switch (code) {
    case 10: // X509_V_ERR_CERT_HAS_EXPIRED
        return "the broker's certificate has expired";
    case 9: // X509_V_ERR_CERT_NOT_YET_VALID
        return "the broker's certificate is not valid yet (is this machine's clock right?)";
    case 1:  // X509_V_ERR_UNSPECIFIED: libmosquitto's own check of the host name, the one it makes
    case 62: // X509_V_ERR_HOSTNAME_MISMATCH
    case 64: // X509_V_ERR_IP_ADDRESS_MISMATCH
        return "the broker's certificate is not for the host name " + s.url.host;
    case 2:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 7:  // X509_V_ERR_CERT_SIGNATURE_FAILURE
    case 18: // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19: // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20: // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21: // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
        return "the broker's certificate is not signed by "
               + (s.cafile.empty() ? std::string("a certificate authority this system trusts")
                                   : "the certificate authority of --mqtt-cafile " + s.cafile);
    default:
        return "certificate verify failed (OpenSSL verify error " + std::to_string(code) + ")";
    }
}

} // namespace

BrokerClient::BrokerClient(line::EventLoop& l, BrokerSettings s, std::function<void(const std::string&)> n)
    : loop(l), settings(std::move(s)), note(std::move(n))
{
    if (mq.Loaded())
        mq.lib_init();
}

BrokerClient::~BrokerClient()
{
    loop.Cancel(tickTimer);
    loop.Cancel(retryTimer);
    loop.Cancel(sweepTimer);
    loop.Cancel(claimTimer);
    Teardown();
    if (mq.Loaded())
        mq.lib_cleanup();
}

void BrokerClient::StartRetry(int ms)
{
    loop.Cancel(retryTimer);
    retryTimer = loop.After(std::chrono::milliseconds(ms), [this] {
        retryTimer = 0;
        Attempt();
    });
}

void BrokerClient::SetRetained(std::vector<RetainedMessage> messages) { retained = std::move(messages); }

void BrokerClient::SetRetainedOne(const std::string& topic, const std::string& payload)
{
    const auto it = std::find_if(retained.begin(), retained.end(), [&](const RetainedMessage& m) { return m.topic == topic; });
    if (it != retained.end() && it->payload == payload)
        return;
    if (it != retained.end())
        it->payload = payload;
    else
        retained.push_back({topic, payload});
    if (state == State::Connected && handle != nullptr && !claiming) {
        SendRetained(topic, payload);
        SyncNotifiers();
    }
}

void BrokerClient::SetSweep(std::string filter, std::function<bool(const std::string&)> isStale)
{
    sweepFilter = std::move(filter);
    stale = std::move(isStale);
}

void BrokerClient::Start()
{
    OnTick();
    Attempt();
}

PublishCounts BrokerClient::Counts() const
{
    return {published, waiting.size() + inFlight.size(), dropped};
}

void BrokerClient::Publish(const std::string& topic, const std::string& payload)
{
    if (state == State::Finished)
        return;
    if (waiting.size() >= settings.queueLimit) {
        waiting.pop_front();
        ++dropped;
    }
    waiting.push_back({topic, payload});
    Pump();
    SyncNotifiers();
}

std::string BrokerClient::ErrorText(int rc) const
{
    std::string text;
    if (!lastLogError.empty())
        text = lastLogError;
    else if (rc == MOSQ_ERR_ERRNO)
        text = std::strerror(errno);
    else if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN)
        text = "connection closed";
    else if (rc == MOSQ_ERR_KEEPALIVE) // libmosquitto's own text is "Unknown error"
        text = "no answer within the keep-alive of " + std::to_string(settings.keepaliveS) + " s";
    else
        text = mq.strerror(rc); // "Lookup error."
    // It goes in the middle of a line.
    while (!text.empty() && (text.back() == '.' || text.back() == '\n'))
        text.pop_back();
    return text;
}

void BrokerClient::Attempt()
{
    if (state == State::Finished || state == State::Refused || !mq.Loaded() || !LookedUp())
        return;
    Teardown();
    lastLogError.clear();
    overdue = false;
    handle = mq.new_client(settings.clientId.empty() ? nullptr : settings.clientId.c_str(), true, this);
    if (handle == nullptr) {
        ConnectionFailed(std::strerror(errno), false);
        return;
    }
    mq.int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, settings.protocolLevel == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mq.max_inflight_messages_set(handle, 0); // we keep to kMaxInFlight ourselves
    mq.connect_callback_set(handle, &BrokerClient::OnConnect);
    mq.disconnect_callback_set(handle, &BrokerClient::OnDisconnect);
    mq.publish_callback_set(handle, &BrokerClient::OnPublish);
    mq.log_callback_set(handle, &BrokerClient::OnLog);
    mq.message_callback_set(handle, &BrokerClient::OnMessage);
    mq.subscribe_callback_set(handle, &BrokerClient::OnSubscribe);
    mq.will_set(handle, settings.statusTopic.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline, 1, true);
    if (!settings.user.empty())
        mq.username_pw_set(handle, settings.user.c_str(), settings.password ? settings.password->c_str() : nullptr);
    if (settings.url.tls) {
        int rc;
        if (settings.cafile.empty()) {
            mq.int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            rc = mq.tls_set(handle, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
        } else {
            rc = mq.tls_set(handle, settings.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            ConnectionFailed("TLS set-up failed: " + ErrorText(rc), false);
            return;
        }
    }
    state = State::Connecting;
    attemptStarted = line::EventLoop::Clock::now();
    errno = 0;
    const int rc = mq.connect_async(handle, settings.url.host.c_str(), settings.url.port, settings.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        ConnectionFailed(ErrorText(rc), false);
        return;
    }
    SyncNotifiers();
}

// The system's lookup blocks, and libmosquitto's connect asks it: the broker's name is looked up
// beside the loop first, so that a name server that never answers holds up neither the line's
// readings nor a stop. True once it is known (libmosquitto then gets the answer at once); until
// then it is looked at again every 20 ms, within the connect deadline.
bool BrokerClient::LookedUp()
{
    using Clock = line::EventLoop::Clock;
    if (!lookup) {
        Teardown();
        state = State::Connecting;
        lookup = line::NameLookup::Start(settings.url.host, std::to_string(settings.url.port));
        lookupStarted = Clock::now();
    }
    if (lookup->Done()) {
        const bool found = lookup->Error() == 0;
        const std::string why = found ? std::string() : lookup->ErrorText();
        lookup.reset();
        if (!found)
            ConnectionFailed(why, false);
        return found;
    }
    if (Clock::now() - lookupStarted >= std::chrono::seconds(settings.connectDeadlineS)) {
        lookup.reset();
        ConnectionFailed("no answer from the name server within " + std::to_string(settings.connectDeadlineS) + " s",
                         false);
        return false;
    }
    lookupTimer = loop.After(std::chrono::milliseconds(20), [this] {
        lookupTimer = 0;
        Attempt();
    });
    return false;
}

void BrokerClient::Teardown()
{
    loop.Cancel(lookupTimer);
    lookupTimer = 0;
    lookup.reset();
    loop.Remove(socketWatch);
    socketWatch = 0;
    socketFd = -1;
#ifdef _WIN32
    if (socketEvent != nullptr)
        WSACloseEvent(socketEvent);
    socketEvent = nullptr;
#endif
    if (handle != nullptr) {
        mq.destroy(handle);
        handle = nullptr;
    }
    // What was sent but not acknowledged goes back to the front, in the order it was sent; the
    // connection it went out on is gone, so the broker will not acknowledge it any more.
    for (auto it = inFlightOrder.rbegin(); it != inFlightOrder.rend(); ++it) {
        if (auto found = inFlight.find(*it); found != inFlight.end())
            waiting.push_front(std::move(found->second));
    }
    inFlight.clear();
    inFlightOrder.clear();
    retainedInFlight.clear();
    offlineMid.reset();
    // A check of the root that had not ended is made again at the next connection.
    claiming = false;
    claimMid.reset();
    loop.Cancel(claimTimer);
    claimTimer = 0;
    pendingDisconnect.reset();
    while (waiting.size() > settings.queueLimit) {
        waiting.pop_front();
        ++dropped;
    }
}

void BrokerClient::ConnectionFailed(const std::string& reason, bool lost)
{
    Teardown();
    if (state == State::Finished || state == State::Refused)
        return;
    state = State::Idle;
    if (overdue) {
        // The unanswered attempt was told of, and its retry is set.
        overdue = false;
        return;
    }
    const std::string what =
        std::string(lost ? "lost the broker " : "cannot reach the broker ") + BrokerUrlText(settings.url) + ": " + reason;
    failureReported = true;
    // At the end the queue's last seconds get short retries; one that would come after them is
    // not promised.
    if (finishing) {
        using Clock = line::EventLoop::Clock;
        constexpr auto kFinishRetry = std::chrono::milliseconds(500);
        const bool again = Clock::now() + kFinishRetry < finishDeadline;
        if (!finishFailureReported) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(finishDeadline - Clock::now()).count();
            note(what + (again ? "; trying again for up to " + std::to_string(std::max<long long>(left, 1)) + " s" : ""));
            finishFailureReported = true;
        }
        if (again)
            StartRetry(static_cast<int>(kFinishRetry.count()));
        return;
    }
    ScheduleRetry(what);
}

void BrokerClient::ScheduleRetry(const std::string& what)
{
    note(what + "; retrying in " + std::to_string(backoffS) + " s");
    StartRetry(backoffS * 1000);
    backoffS = std::min(backoffS * 2, kMaxBackoffS);
}

void BrokerClient::Unanswered()
{
    const std::string reason = "no answer within " + std::to_string(settings.connectDeadlineS) + " s";
    if (finishing) {
        ConnectionFailed(reason, false);
        return;
    }
    // A hung broker has our request in its socket: the connection waits on until the retry,
    // and the broker's answer, when it comes, connects at once instead of after the back-off.
    overdue = true;
    failureReported = true;
    ScheduleRetry("cannot reach the broker " + BrokerUrlText(settings.url) + ": " + reason);
}

int BrokerClient::SendRetained(const std::string& topic, const std::string& payload)
{
    int mid = 0;
    const int rc = mq.publish(handle, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS)
        retainedInFlight.insert(mid);
    return mid;
}

void BrokerClient::Pump()
{
    if (state != State::Connected || handle == nullptr || claiming)
        return;
    while (!waiting.empty() && inFlight.size() < kMaxInFlight) {
        const Message& m = waiting.front();
        int mid = 0;
        writtenMid.reset();
        publishingMid = &mid;
        int rc;
        if (settings.protocolLevel == 5 && settings.expiryS > 0) {
            mosquitto_property* properties = nullptr;
            mq.property_add_int32(&properties, kPropMessageExpiry, settings.expiryS);
            rc = mq.publish_v5(handle, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                               settings.qos, false, properties);
            mq.property_free_all(&properties);
        } else {
            rc = mq.publish(handle, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                            settings.qos, false);
        }
        publishingMid = nullptr;
        if (rc != MOSQ_ERR_SUCCESS) {
            // Not written: it stays first in the queue, and the broken connection is noticed
            // by the next read or write.
            break;
        }
        if (writtenMid == mid) {
            // QoS 0 written at once: published now.
            ++published;
        } else {
            inFlight.emplace(mid, m);
            inFlightOrder.push_back(mid);
        }
        waiting.pop_front();
    }
}

void BrokerClient::Serve()
{
    if (!settings.servedByTopic.empty())
        SendRetained(settings.servedByTopic, settings.clientId);
    SendRetained(settings.statusTopic, kOnline);
    for (const RetainedMessage& m : retained)
        SendRetained(m.topic, m.payload);
    if (!sweepFilter.empty() && !swept) {
        swept = true;
        // The broker sends what it retains under the filter at once; a few seconds are plenty.
        if (mq.subscribe(handle, nullptr, sweepFilter.c_str(), 0) == MOSQ_ERR_SUCCESS)
            sweepTimer = loop.After(std::chrono::seconds(3), [this] {
                sweepTimer = 0;
                if (state == State::Connected && handle != nullptr) {
                    mq.unsubscribe(handle, nullptr, sweepFilter.c_str());
                    SyncNotifiers();
                }
            });
    }
    Pump();
}

void BrokerClient::Claimed()
{
    loop.Cancel(claimTimer);
    claimTimer = 0;
    claimMid.reset();
    if (!claiming || state != State::Connected || handle == nullptr)
        return;
    claiming = false;
    // The status stays watched no longer; who serves the root does, for a gateway that
    // claimed it at the same moment.
    mq.unsubscribe(handle, nullptr, settings.statusTopic.c_str());
    if (rootStatus == kOnline && !rootServedBy.empty() && rootServedBy != settings.clientId) {
        LeaveRootTo(rootServedBy);
        AfterLoop(MOSQ_ERR_SUCCESS);
        return;
    }
    Serve();
    SyncNotifiers();
}

void BrokerClient::LeaveRootTo(const std::string& other)
{
    state = State::Refused;
    otherGateway = other;
    refusal = "the topic root is served by the live gateway " + other;
}

void BrokerClient::OnSubscribe(mosquitto*, void* self, int mid, int, const int*)
{
    auto* c = static_cast<BrokerClient*>(self);
    if (c->claimMid != mid)
        return;
    c->claimMid.reset();
    // The retained messages follow the acknowledgement at once.
    c->loop.Cancel(c->claimTimer);
    c->claimTimer = c->loop.After(std::chrono::milliseconds(200), [c] {
        c->claimTimer = 0;
        c->Claimed();
    });
}

void BrokerClient::OnConnect(mosquitto*, void* self, int rc)
{
    auto* c = static_cast<BrokerClient*>(self);
    if (rc == 0) {
        c->state = State::Connected;
        c->backoffS = 1;
        c->overdue = false;
        c->loop.Cancel(c->retryTimer);
        c->retryTimer = 0;
        if (c->failureReported)
            c->note("connected to the broker " + BrokerUrlText(c->settings.url));
        c->failureReported = false;
        if (c->settings.servedByTopic.empty()) {
            c->Serve();
            return;
        }
        // Whoever serves the root says so in what the broker retains, sent right after the
        // subscription's acknowledgement; a moment after it, all of it is here.
        c->claiming = true;
        c->rootStatus.clear();
        c->rootServedBy.clear();
        int mid = 0;
        char* topics[] = {c->settings.statusTopic.data(), c->settings.servedByTopic.data()};
        if (c->mq.subscribe_multiple(c->handle, &mid, 2, topics, 1, 0, nullptr) != MOSQ_ERR_SUCCESS) {
            c->Claimed();
            return;
        }
        c->claimMid = mid;
        // A broker that never acknowledges does not hold the readings up for ever.
        c->loop.Cancel(c->claimTimer);
        c->claimTimer = c->loop.After(std::chrono::seconds(5), [c] {
            c->claimTimer = 0;
            c->Claimed();
        });
        return;
    }
    const bool v5 = c->settings.protocolLevel == 5;
    const std::string reason = v5 ? c->mq.reason_string(rc) : c->mq.connack_string(rc);
    if (RefusalIsFinal(rc, v5)) {
        c->state = State::Refused;
        c->refusal = reason;
    } else {
        c->lastLogError = reason;
        c->pendingDisconnect = MOSQ_ERR_CONN_REFUSED;
    }
}

void BrokerClient::OnDisconnect(mosquitto*, void* self, int rc)
{
    auto* c = static_cast<BrokerClient*>(self);
    // An MQTT 5 broker gives its reason when it ends the connection.
    if (c->settings.protocolLevel == 5 && rc == kRcSessionTakenOver && c->state == State::Connected) {
        c->state = State::Refused;
        c->takenOver = true;
        c->refusal = c->mq.reason_string(rc);
        return;
    }
    c->pendingDisconnect = rc;
}

void BrokerClient::OnPublish(mosquitto*, void* self, int mid)
{
    auto* c = static_cast<BrokerClient*>(self);
    if (c->publishingMid != nullptr && *c->publishingMid == mid) {
        c->writtenMid = mid;
        return;
    }
    if (c->offlineMid == mid) {
        c->offlineAcknowledged = true;
    } else if (c->retainedInFlight.erase(mid) == 0 && c->inFlight.erase(mid) != 0) {
        ++c->published;
        while (!c->inFlightOrder.empty() && c->inFlight.count(c->inFlightOrder.front()) == 0)
            c->inFlightOrder.pop_front();
    }
}

void BrokerClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* c = static_cast<BrokerClient*>(self);
    if (message != nullptr && message->topic != nullptr && !c->settings.servedByTopic.empty()
        && (c->settings.statusTopic == message->topic || c->settings.servedByTopic == message->topic)) {
        const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
        if (c->claiming) {
            (c->settings.statusTopic == message->topic ? c->rootStatus : c->rootServedBy) = payload;
        } else if (c->settings.servedByTopic == message->topic && !payload.empty() && payload != c->settings.clientId
                   && c->state == State::Connected) {
            // Two claimed the root at once: one of them stops, the same one on both sides.
            if (payload < c->settings.clientId)
                c->LeaveRootTo(payload);
            else
                c->SendRetained(c->settings.servedByTopic, c->settings.clientId);
        }
        return;
    }
    if (message == nullptr || !message->retain || message->payloadlen == 0 || message->topic == nullptr || !c->stale)
        return;
    const std::string topic = message->topic;
    if (c->stale(topic) && c->removed.insert(topic).second)
        c->SendRetained(topic, "");
}

void BrokerClient::OnLog(mosquitto* mosq, void* self, int level, const char* text)
{
    // libmosquitto tells the details of a TLS failure only here, while the TLS connection is
    // still there to ask which check failed.
    if (level != MOSQ_LOG_ERR || text == nullptr)
        return;
    auto* c = static_cast<BrokerClient*>(self);
    c->lastLogError = text;
    if (c->lastLogError.find("certificate verify failed") != std::string::npos)
        if (const std::optional<long> code = c->mq.VerifyResult(mosq); code && *code != 0)
            c->lastLogError = CertificateProblem(*code, c->settings);
}

void BrokerClient::AfterLoop(int rc)
{
    const int savedErrno = errno;
    if (state == State::Refused) {
        if (handle != nullptr) {
            if (otherGateway) {
                // A clean disconnect, so that the broker does not publish this client's last
                // will ("offline") over the other gateway's status.
                mq.disconnect(handle);
                while (mq.want_write(handle) && mq.loop_write(handle, 1) == MOSQ_ERR_SUCCESS) {
                }
            }
            Teardown();
            if (onRefused)
                onRefused();
        }
        return;
    }
    if (state == State::Finished)
        return;
    if (rc != MOSQ_ERR_SUCCESS || pendingDisconnect) {
        const bool lost = state == State::Connected;
        errno = savedErrno;
        ConnectionFailed(ErrorText(rc != MOSQ_ERR_SUCCESS ? rc : *pendingDisconnect), lost);
        return;
    }
    Pump();
    SyncNotifiers();
}

void BrokerClient::SyncNotifiers()
{
    const int fd = handle != nullptr ? mq.socket(handle) : -1;
    if (fd != socketFd) {
        loop.Remove(socketWatch);
        socketWatch = 0;
        socketFd = fd;
#ifdef _WIN32
        if (socketEvent != nullptr)
            WSACloseEvent(socketEvent);
        socketEvent = nullptr;
        if (fd >= 0) {
            socketEvent = WSACreateEvent();
            WSAEventSelect(SOCKET(fd), socketEvent, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
            socketWatch = loop.Watch(socketEvent, line::EventLoop::kReadable, [this](unsigned) {
                // The event says only that something happened: resetting it, read, and write if
                // there is something to write.
                WSANETWORKEVENTS happened{};
                WSAEnumNetworkEvents(SOCKET(socketFd), socketEvent, &happened);
                OnSocket(line::EventLoop::kReadable | (mq.want_write(handle) ? line::EventLoop::kWritable : 0u));
            });
        }
#else
        if (fd >= 0)
            socketWatch = loop.Watch(fd, line::EventLoop::kReadable, [this](unsigned what) { OnSocket(what); });
#endif
    }
    if (socketWatch != 0)
        loop.Change(socketWatch, line::EventLoop::kReadable | (mq.want_write(handle) ? line::EventLoop::kWritable : 0u));
}

void BrokerClient::OnSocket(unsigned what)
{
    // Reading first: a hang-up is told by the read that finds the connection closed.
    if (handle != nullptr && (what & (line::EventLoop::kReadable | line::EventLoop::kHangUp)) != 0)
        AfterLoop(mq.loop_read(handle, 1));
    if (handle != nullptr && (what & line::EventLoop::kWritable) != 0)
        AfterLoop(mq.loop_write(handle, 1));
}

void BrokerClient::OnTick()
{
    tickTimer = loop.After(std::chrono::seconds(1), [this] { OnTick(); });
    if (handle == nullptr)
        return;
    if (state == State::Connecting && !overdue
        && line::EventLoop::Clock::now() - attemptStarted > std::chrono::seconds(settings.connectDeadlineS)) {
        Unanswered();
        return;
    }
    // The keep-alive's clock runs from the connection's start; an attempt kept open while it
    // waits for a hung broker is not to be closed by it.
    int rc = state == State::Connecting ? MOSQ_ERR_SUCCESS : mq.loop_misc(handle);
    // Decrypted data can wait inside the TLS layer with nothing left on the socket to wake us.
    if (rc == MOSQ_ERR_SUCCESS && settings.url.tls && handle != nullptr)
        rc = mq.loop_read(handle, 1);
    AfterLoop(rc);
}

void BrokerClient::Finish(int maxMs)
{
    if (state == State::Finished)
        return;
    finishing = true;
    loop.Cancel(retryTimer);
    retryTimer = 0;
    using Clock = line::EventLoop::Clock;
    const Clock::time_point start = Clock::now();
    finishDeadline = start + std::chrono::milliseconds(maxMs);
    const auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    const auto waitUntil = [&](const std::function<bool()>& done, int deadlineMs) {
        loop.RunUntil(done, start + std::chrono::milliseconds(deadlineMs));
    };
    // What is still queued gets its chance: a broker that is away is tried once more at once,
    // not after the back-off.
    const bool queued = !waiting.empty() || !inFlight.empty();
    if (queued && state == State::Idle)
        Attempt();
    if (queued) {
        // A failed attempt with no retry left ends the wait: nothing more will come of it.
        waitUntil([this] {
            return state == State::Refused || (state == State::Idle && retryTimer == 0)
                   || (waiting.empty() && inFlight.empty());
        }, maxMs);
        loop.Cancel(retryTimer);
        retryTimer = 0;
    }
    if (state == State::Connected && handle != nullptr) {
        int mid = 0;
        offlineAcknowledged = false;
        if (mq.publish(handle, &mid, settings.statusTopic.c_str(), static_cast<int>(std::strlen(kOffline)),
                              kOffline, 1, true) == MOSQ_ERR_SUCCESS) {
            offlineMid = mid;
            SyncNotifiers();
            waitUntil([this] { return state != State::Connected || offlineAcknowledged; }, maxMs + 1000);
        }
        if (handle != nullptr) {
            state = State::Finished;
            mq.disconnect(handle);
            while (handle != nullptr && mq.want_write(handle) && mq.loop_write(handle, 1) == MOSQ_ERR_SUCCESS
                   && elapsedMs() < maxMs + 1500) {
            }
        }
    }
    state = State::Finished;
    loop.Cancel(tickTimer);
    tickTimer = 0;
    Teardown();
}

} // namespace movara::cli::publish
