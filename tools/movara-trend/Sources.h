#pragma once

// Where readings come from: a growing log followed like tail -f, or the devices polled live.
// Either hands each reading to `deliver` on the thread that started it, through its event loop.

#include "MonitorCsv.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace movara::trend {

using Deliver = std::function<void(const Reading&)>;

// The live poller, behind this small interface so the window does not depend on how the CLI's
// live layer is built.
class LiveSource {
public:
    virtual ~LiveSource() = default;
    // Opens the line and starts polling; false with the reason when the line cannot be opened.
    virtual bool Start(Deliver deliver, std::string* reason) = 0;
    // Ends polling and closes the line; no reading is delivered afterwards.
    virtual void Stop() = 0;
};

// A log read from the start and then watched for what is appended. A log that shrinks, or
// another file under its name (a rotated log), was written anew: it is read again from the
// start, after `restarted`.
class FileFollower : public QObject {
    Q_OBJECT
public:
    FileFollower(QString path, Deliver deliver, std::function<void()> restarted,
                 std::function<void(const std::string&)> badLine, int pollMs = 250);
    // Reads what the file holds now; false (with the reason) when it cannot be opened.
    bool Start(QString* reason);
    // Reads whatever was appended since the last look.
    void Poll();

private:
    QString path;
    Deliver deliver;
    std::function<void()> restarted;
    std::function<void(const std::string&)> badLine;
    QTimer timer;
    std::int64_t offset = 0;
    std::uint64_t fileId = 0; // the inode of the file read
    std::unique_ptr<MonitorCsvReader> reader;
};

} // namespace movara::trend
