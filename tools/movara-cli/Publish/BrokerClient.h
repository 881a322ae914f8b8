#pragma once

// An MQTT client run by the program's event loop: libmosquitto's socket is watched there and
// its housekeeping runs on a timer, so no thread of its own is needed and a broker that is slow
// or gone never holds up the caller.
//
// Readings go through a bounded queue: they wait while the broker is away (the oldest dropped
// first when it is full), and leave in order once it is back. A reading counts as published
// when the broker acknowledged it (QoS 1) or it was written to the socket (QoS 0); one that was
// sent but not acknowledged when the connection broke is sent again, and nothing else twice.

#include "EventLoop.h"
#include "MosquittoLibrary.h"
#include "Payloads.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace movara::line {
class NameLookup;
}

namespace movara::cli::publish {

struct BrokerSettings {
    BrokerUrl url;
    std::string cafile; // mqtts:// only; the system's certificates when empty
    std::string user;
    std::optional<std::string> password;
    std::string clientId;
    int qos = 1;
    // 5, or 4 for MQTT 3.1.1 (the protocol level of each on the wire).
    int protocolLevel = 5;
    // MQTT 5: how long the broker keeps a reading for a subscriber that is away; 0 for ever.
    std::uint32_t expiryS = 0;
    std::size_t queueLimit = 1000;
    int keepaliveS = 30;
    // A connection the broker accepted but did not answer (a hung broker) counts as failed
    // after this, and is kept open until the next attempt, so that the broker's answer, once it
    // comes, is taken at once.
    int connectDeadlineS = 10;
    // Availability: "online" retained at every connection, "offline" as the last will and at
    // a clean stop.
    std::string statusTopic;
    // Who serves the topic root: this client's id, retained. When set, every connection first
    // reads it and the status: a root that another client id serves and whose status is
    // "online" belongs to another live gateway, and this one stops (OtherGateway()) rather
    // than mix its readings in. Two that claimed the root at the same moment see each other's
    // id arrive there: the one whose id sorts higher stops.
    std::string servedByTopic;
};

struct PublishCounts {
    std::uint64_t published = 0;
    std::uint64_t queued = 0;  // waiting (not yet acknowledged) right now
    std::uint64_t dropped = 0; // pushed out of the full queue
};

class BrokerClient {
public:
    // note gets one line per change of the connection worth telling a technician (cannot
    // reach the broker, lost it, back again), without the program name or a line break.
    BrokerClient(line::EventLoop& loop, BrokerSettings settings, std::function<void(const std::string&)> note);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // Retained messages sent after "online" at every connection (the discovery configs).
    void SetRetained(std::vector<RetainedMessage> messages);
    // One retained message that changes (a device's availability): sent now when connected,
    // and again at every connection like the others; nothing is sent when it is unchanged.
    void SetRetainedOne(const std::string& topic, const std::string& payload);
    // At the first connection, retained messages under `filter` for which stale(topic) holds
    // are removed (an empty retained message in their place): what an earlier run published
    // and this one no longer serves. The filter is watched for a few seconds only.
    void SetSweep(std::string filter, std::function<bool(const std::string& topic)> stale);
    // Connects now; a failed attempt is retried after 1 s, doubling to 60 s.
    void Start();
    // Queues one reading.
    void Publish(const std::string& topic, const std::string& payload);
    // Lets the queue drain for up to maxMs, then sends "offline" and disconnects. Nothing is
    // sent after this.
    void Finish(int maxMs);

    PublishCounts Counts() const;
    bool Connected() const { return state == State::Connected; }
    // Whether libmosquitto could be loaded, and why not; nothing connects without it.
    bool LibraryLoaded() const { return mq.Loaded(); }
    const std::string& LibraryError() const { return mq.Error(); }

    // Why the broker refused the login, when it did (the command ends then).
    const std::optional<std::string>& Refusal() const { return refusal; }
    // The broker gave this client's session to another client with the same id (MQTT 5 says
    // so); Refusal() then holds the broker's reason. Taking it back would only knock the other
    // off in turn, so the command ends.
    bool TakenOver() const { return takenOver; }
    // The client id of the live gateway that serves this topic root; Refusal() is then set.
    const std::optional<std::string>& OtherGateway() const { return otherGateway; }
    // Called once when the broker refuses the login.
    void OnRefused(std::function<void()> refused) { onRefused = std::move(refused); }

private:
    enum class State { Idle, Connecting, Connected, Refused, Finished };
    struct Message {
        std::string topic;
        std::string payload;
    };

    void Attempt();
    bool LookedUp();
    void Teardown();
    void ConnectionFailed(const std::string& reason, bool lost);
    void Serve();
    void Claimed();
    void LeaveRootTo(const std::string& other);
    void Unanswered();
    void ScheduleRetry(const std::string& what);
    void Pump();
    void AfterLoop(int rc);
    void SyncNotifiers();
    void OnSocket(unsigned what);
    void OnTick();
    void StartRetry(int ms);
    int SendRetained(const std::string& topic, const std::string& payload);
    std::string ErrorText(int rc) const;

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnLog(mosquitto*, void* self, int level, const char* text);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);

    line::EventLoop& loop;
    MosquittoLibrary mq;
    BrokerSettings settings;
    std::function<void(const std::string&)> note;
    std::vector<RetainedMessage> retained;
    std::string sweepFilter;
    std::function<bool(const std::string&)> stale;
    bool swept = false;         // the sweep ran (once per run)
    int sweepTimer = 0;         // ends the watch of the filter
    std::set<std::string> removed; // topics emptied already

    mosquitto* handle = nullptr;
    State state = State::Idle;
    int socketFd = -1;
    int socketWatch = 0;
    void* socketEvent = nullptr; // Windows: a socket is not waitable, the event its readiness sets is
    int tickTimer = 0;  // libmosquitto's keep-alive and the connect deadline, every second
    int retryTimer = 0; // the next attempt
    std::shared_ptr<line::NameLookup> lookup; // the broker's name, looked up ahead of an attempt
    int lookupTimer = 0;                      // looks at it again
    line::EventLoop::Clock::time_point lookupStarted;
    int backoffS = 1;
    line::EventLoop::Clock::time_point attemptStarted;
    bool failureReported = false; // so the line after a failure says the broker is back
    bool overdue = false;         // the attempt went unanswered; its retry is set, it is kept open
    bool finishing = false;       // Finish() runs: retries only within its time
    line::EventLoop::Clock::time_point finishDeadline;
    bool finishFailureReported = false; // one line for the retries of the end
    std::optional<int> pendingDisconnect; // set in a callback, handled once libmosquitto returns
    std::string lastLogError;

    std::deque<Message> waiting;          // not yet handed to libmosquitto, oldest first
    std::map<int, Message> inFlight;      // by message id, sent but not acknowledged
    std::deque<int> inFlightOrder;        // the ids in the order sent
    std::set<int> retainedInFlight;       // ids of the availability and discovery messages
    std::optional<int> offlineMid;
    bool offlineAcknowledged = false;
    // A QoS 0 message is written, and its callback run, inside mosquitto_publish, before our
    // bookkeeping knows its id.
    int* publishingMid = nullptr;
    std::optional<int> writtenMid;
    std::uint64_t published = 0;
    std::uint64_t dropped = 0;
    std::optional<std::string> refusal;
    bool takenOver = false;
    // The check of the topic root at each connection: readings wait until it is done.
    bool claiming = false;
    std::optional<int> claimMid;  // the subscription whose acknowledgement ends the wait
    int claimTimer = 0;
    std::string rootStatus, rootServedBy; // as retained when the connection began
    std::optional<std::string> otherGateway;
    std::function<void()> onRefused;
};

} // namespace movara::cli::publish
