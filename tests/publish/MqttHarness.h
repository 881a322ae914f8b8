#pragma once

// A real mosquitto broker on 127.0.0.1 at a free port, started from a configuration written
// here, and a subscriber on it. POSIX only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace movara::mqtttest {

struct BrokerOptions {
    // user:password pairs a client that gives a user name is checked against.
    std::vector<std::pair<std::string, std::string>> logins;
    bool tls = false; // a self-signed certificate for 127.0.0.1, made here
    // With tls: the broker's certificate and key made by the test instead (CaFile() is then
    // the certificate itself, of no use to a client).
    std::string certFile = {}, keyFile = {};
    // Lines added to the broker's configuration (a bridge to another broker).
    std::string extraConfig = {};
};

class Broker {
public:
    explicit Broker(BrokerOptions options = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int Port() const { return port; }
    // The broker's process, for a test that makes it hang (SIGSTOP) without closing its socket.
    pid_t Pid() const { return pid; }
    const std::string& CaFile() const { return caFile; } // the certificate, when tls
    const std::string& Dir() const { return dir; }
    // SIGTERM and wait; Start() brings it back on the same port with its saved state.
    void Stop();
    void Start();
    std::string Log() const;

private:
    BrokerOptions options;
    std::string dir;
    std::string caFile;
    int port = 0;
    pid_t pid = -1;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::steady_clock::time_point at; // when it arrived here
};

// Subscribes to `filter` at QoS 1 with a persistent session, so messages the broker accepts
// while this is reconnecting (after a broker restart) are still delivered to it.
class Subscriber {
public:
    Subscriber(int port, const std::string& filter, const std::string& cafile = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Received> Messages() const;
    // Waits until pred(messages so far) holds; false at the deadline.
    bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<Received> OnTopic(const std::string& topic) const;
    // Returns once nothing has arrived for `quiet`.
    void WaitQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) const;

private:
    static void OnMessage(mosquitto*, void*, const mosquitto_message*);
    static void OnConnect(mosquitto*, void*, int);
    mosquitto* handle = nullptr;
    std::string filter;
    mutable std::mutex lock;
    std::vector<Received> messages;
    bool subscribed = false;
};

// Retained messages under `filter` as the broker holds them now, taken by a fresh client.
std::vector<Received> RetainedNow(int port, const std::string& filter);

// The "time" of each reading (a payload, or a line of --json), in order.
std::vector<std::string> ReadingTimes(const std::vector<std::string>& objects);
std::vector<std::string> ReadingTimes(const std::vector<Received>& messages);

// Runs a command through the shell; returns its exit status.
int Shell(const std::string& command);

} // namespace movara::mqtttest
