/*
 * Runs a private mosquitto process for tests and collects what it delivers. The Broker constructor
 * makes a temporary folder, picks a port, writes the configuration and calls Start(), which forks
 * the broker and returns once that very process is listening. Stop() ends the process but keeps
 * folder and port for another Start(); the destructor removes the folder. A Subscriber needs a
 * running broker and is ready once its subscription is confirmed. From then on libmosquitto's
 * thread appends to a list under a mutex, and the waiting methods poll copies of that list.
 */
#include "MqttHarness.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

namespace movara::mqtttest {
namespace {

using Clock = std::chrono::steady_clock;

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, which makes bind() pick a free one; getsockname() then reads back
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("no free port");
    // The port has to be released before the broker can bind it, so another process may take it in
    // between; Start() checks for that with HoldsListener().
    close(fd);
    return ntohs(a.sin_port);
}

bool Listening(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:port. Two brokers of tests run
// side by side may be handed one free port; the one that loses the bind exits, but until then a
// connect would reach the other one.
bool HoldsListener(pid_t pid, int port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string inode;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        // State 0A is LISTEN. Without this test, connections accepted on the same port would match
        // too, since they share the local address.
        if (address == local && state == "0A")
            inode = node;
    }
    if (inode.empty())
        return false;
    // Each entry in a process's fd folder is a link, and a socket's link reads "socket:[inode]".
    // Finding the listener's inode there proves that this process has it open.
    const std::string wanted = "socket:[" + inode + "]";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* folder = opendir(fds.c_str());
    if (folder == nullptr)
        return false;
    bool held = false;
    while (const dirent* entry = readdir(folder)) {
        char target[64];
        // readlink() adds no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted)
            held = true;
    }
    closedir(folder);
    return held;
}

// Debian puts the broker in /usr/sbin, which a user's PATH lacks.
std::string FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // The extra folders come last, so a program found in PATH wins. An unset PATH leaves an empty
    // first entry, which the loop skips.
    std::stringstream dirs(std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    }
    throw std::runtime_error(name + " is not installed (not in PATH, /usr/sbin or /sbin)");
}

struct LibInit {
    LibInit() { mosquitto_lib_init(); }
    ~LibInit() { mosquitto_lib_cleanup(); }
};

} // namespace

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::vector<std::string> ReadingTimes(const std::vector<std::string>& objects)
{
    // Accepts the colon with or without one space after it. Only the first match in an object
    // counts, and an object with no match adds nothing, so the result can be shorter than the
    // input.
    static const std::regex time("\"time\": ?\"([^\"]+)\"");
    std::vector<std::string> out;
    for (const std::string& o : objects) {
        std::smatch match;
        if (std::regex_search(o, match, time))
            out.push_back(match[1]);
    }
    return out;
}

std::vector<std::string> ReadingTimes(const std::vector<Received>& messages)
{
    std::vector<std::string> payloads;
    for (const Received& m : messages)
        payloads.push_back(m.payload);
    return ReadingTimes(payloads);
}

Broker::Broker(BrokerOptions o) : options(std::move(o))
{
    char path[] = "/tmp/movara-broker-XXXXXX";
    if (mkdtemp(path) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = path;
    port = FreePort();
    std::ofstream conf(dir + "/mosquitto.conf");
    // As root the broker would switch to the mosquitto user and could then not write its
    // state here; it keeps the user it was started as.
    if (geteuid() == 0)
        conf << "user root\n";
    // Persistence is what lets a broker started again after Stop() still know its sessions, their
    // queued messages and its retained messages.
    conf << "listener " << port << " 127.0.0.1\n"
         << "persistence true\npersistence_location " << dir << "/\n"
         << "autosave_interval 1\n"
         << "log_dest stderr\nlog_type all\n";
    // Anonymous clients (the test's subscribers) stay welcome; a client that gives a user name
    // is checked against the password file.
    conf << "allow_anonymous true\n";
    if (!options.logins.empty()) {
        conf << "password_file " << dir << "/passwords\n";
        for (std::size_t i = 0; i < options.logins.size(); ++i) {
            // Only the first call passes -c, which creates the file anew; with it on later calls
            // just the last login would remain.
            const auto& [user, password] = options.logins[i];
            if (Shell("mosquitto_passwd -b " + std::string(i == 0 ? "-c " : "") + dir + "/passwords '" + user + "' '"
                      + password + "' >/dev/null 2>&1")
                != 0)
                throw std::runtime_error("mosquitto_passwd failed");
        }
    }
    if (options.tls && !options.certFile.empty()) {
        caFile = options.certFile;
        conf << "certfile " << options.certFile << "\nkeyfile " << options.keyFile << "\n";
    } else if (options.tls) {
        // The certificate is self-signed, so the same file serves clients as their CA file. The
        // key is written without a passphrase (-nodes), so the broker can start unattended.
        caFile = dir + "/broker.crt";
        if (Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + dir
                  + "/broker.key -out " + caFile + " >/dev/null 2>&1")
            != 0)
            throw std::runtime_error("openssl failed");
        conf << "certfile " << caFile << "\nkeyfile " << dir << "/broker.key\n";
    }
    conf << options.extraConfig;
    // Closing flushes the file; the broker started next must find it complete.
    conf.close();
    // A broker that does not start takes its folder with it; its log is in the exception.
    try {
        Start();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the folder is removed here.
        // Start() has already copied the log into its exception.
        Shell("rm -rf '" + dir + "'");
        throw;
    }
}

Broker::~Broker()
{
    Stop();
    Shell("rm -rf '" + dir + "'");
}

void Broker::Start()
{
    const std::string conf = dir + "/mosquitto.conf";
    const std::string log = dir + "/broker.log";
    const std::string program = FindProgram("mosquitto");
    // Taken before the fork so that the child can tell whether its parent died before prctl() took
    // effect; no death signal would come then. Linux ties that signal to the thread that forked,
    // so the thread calling Start() must live as long as the broker.
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The broker must not outlive a test that crashed.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        // Appending keeps the output of earlier runs, so after a restart Log() returns that of
        // each run so far.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, STDERR_FILENO);
        dup2(fd, STDOUT_FILENO);
        execl(program.c_str(), "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl() fails. Standard error is the log by now, so the parent reports
        // this text along with status 127.
        const std::string why = "cannot run " + program + ": " + std::strerror(errno) + "\n";
        (void)!write(STDERR_FILENO, why.data(), why.size());
        // _exit() skips the exit handlers and stream flushing that the child inherited from the
        // test.
        _exit(127);
    }
    // The reason goes into the test's failure: how the broker ended, and what it logged.
    const auto failed = [&](const std::string& how) {
        const std::string log = Log();
        return std::runtime_error(program + " did not start on port " + std::to_string(port) + ": " + how
                                  + (log.empty() ? " (it logged nothing)" : "; its log:\n" + log));
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // A successful connect alone could have reached another test's broker on this port, so the
    // listener must also belong to the child.
    while (!Listening(port) || !HoldsListener(pid, port)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been reaped, so its number may be reused; clearing it keeps a later
            // Stop() from signalling a stranger.
            pid = -1;
            throw failed(WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                                           : "it was killed by signal " + std::to_string(WTERMSIG(status)));
        }
        if (Clock::now() > deadline) {
            // Stopping first ends the child and lets it finish its log before failed() reads it.
            Stop();
            throw failed("it did not listen within 10 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Broker::Stop()
{
    // Makes a second Stop() harmless, and keeps -1 from reaching kill(), where it would mean every
    // process the user may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Waits without a limit, so that the state is saved and the port free before a Start(). A
    // broker held by SIGSTOP needs SIGCONT first, as SIGTERM stays pending until then.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string Broker::Log() const
{
    std::ifstream in(dir + "/broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Subscriber::Subscriber(int port, const std::string& f, const std::string& cafile) : filter(f)
{
    static LibInit init;
    static int serial = 0;
    // The broker keeps a session under its client id, so process number and serial keep
    // subscribers from sharing one.
    const std::string id = "movara-test-sub-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // False asks for a session that outlives the connection. The callbacks get `this` back as
    // their second argument, so the object must stay at its address.
    handle = mosquitto_new(id.c_str(), false, this);
    mosquitto_message_callback_set(handle, &Subscriber::OnMessage);
    mosquitto_connect_callback_set(handle, &Subscriber::OnConnect);
    mosquitto_subscribe_callback_set(handle, [](mosquitto*, void* p, int, int, const int*) {
        auto* sub = static_cast<Subscriber*>(p);
        std::lock_guard<std::mutex> g(sub->lock);
        sub->subscribed = true;
    });
    mosquitto_reconnect_delay_set(handle, 1, 1, false);
    if (!cafile.empty())
        mosquitto_tls_set(handle, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (mosquitto_connect(handle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscriber cannot connect");
    // From here the library's thread runs the callbacks: OnConnect() subscribes, and the broker's
    // answer sets `subscribed`, which the loop below waits for.
    mosquitto_loop_start(handle);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (subscribed)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("subscriber did not subscribe");
}

Subscriber::~Subscriber()
{
    mosquitto_disconnect(handle);
    // Without force this joins the thread, which ends because of the disconnect before it. No
    // callback can then touch the object while it is destroyed.
    mosquitto_loop_stop(handle, false);
    mosquitto_destroy(handle);
}

void Subscriber::OnConnect(mosquitto* m, void* self, int rc)
{
    auto* s = static_cast<Subscriber*>(self);
    // Subscribes after each successful connect, reconnects included. If the broker refuses the
    // first connection, nothing is subscribed and the constructor gives up after 5 s.
    if (rc == 0)
        mosquitto_subscribe(m, nullptr, s->filter.c_str(), 1);
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> g(s->lock);
    const auto at = Clock::now();
    // The library frees the message after the callback, so topic and payload are copied. The
    // payload has a length and no terminator.
    s->messages.push_back({m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                           m->retain, at});
}

std::vector<Received> Subscriber::Messages() const
{
    // Returns a copy, so callers can go through it, and WaitFor() can run its predicate, without
    // holding up the library's thread.
    std::lock_guard<std::mutex> g(lock);
    return messages;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                         std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Checked before the deadline, so even a zero timeout tests the predicate once.
        if (pred(Messages()))
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<Received> Subscriber::OnTopic(const std::string& topic) const
{
    std::vector<Received> out;
    for (const Received& r : Messages()) {
        if (r.topic == topic)
            out.push_back(r);
    }
    return out;
}

void Subscriber::WaitQuiet(std::chrono::milliseconds quiet) const
{
    std::size_t seen = Messages().size();
    for (auto quietSince = Clock::now(); Clock::now() - quietSince < quiet;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Messages are only ever added, so a changed count means an arrival, and the spell starts
        // over. With 300 ms, a message after 200 ms moves the return to about 500 ms; steady
        // traffic puts it off without limit.
        if (const std::size_t now = Messages().size(); now != seen) {
            seen = now;
            quietSince = Clock::now();
        }
    }
}

std::vector<Received> RetainedNow(int port, const std::string& filter)
{
    // Retained messages come right after the subscription; a short quiet spell ends them.
    Subscriber s(port, filter);
    s.WaitQuiet();
    std::vector<Received> out;
    for (const Received& r : s.Messages()) {
        // The broker sets the retain flag on stored messages sent for a new subscription and
        // clears it on those published meanwhile, so live traffic is left out.
        if (r.retained)
            out.push_back(r);
    }
    return out;
}

} // namespace movara::mqtttest
