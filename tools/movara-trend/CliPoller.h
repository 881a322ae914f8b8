#pragma once

// The live source on movara-cli's live layer: a Session and its event loop, on a thread of their
// own, ask each address in turn at the interval, so a slow or silent device never stalls the
// window. A lost port is reported as "disconnected" for every address and opened again at the interval.

#include "Live.h"
#include "Sources.h"

#include <QObject>
#include <QThread>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace movara::trend {

class CliPoller : public LiveSource {
public:
    CliPoller(cli::LiveOptions options, std::vector<std::uint8_t> addresses, int intervalMs);
    ~CliPoller() override;
    bool Start(Deliver deliver, std::string* reason) override;
    void Stop() override;

private:
    void Run(std::promise<std::string>& opened);
    void Hand(const Reading& r);

    cli::LiveOptions options;
    std::vector<std::uint8_t> addresses;
    int intervalMs;
    Deliver deliver;
    std::unique_ptr<QObject> receiver; // lives on the starting thread
    std::unique_ptr<QThread> thread;
    std::mutex mutex;
    int wakeFd = -1; // written by Stop(), while the thread runs
    bool stopping = false;
};

} // namespace movara::trend
