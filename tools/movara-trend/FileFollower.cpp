#include "Sources.h"

#include <QFile>

#include <sys/stat.h>

namespace movara::trend {

FileFollower::FileFollower(QString path, Deliver deliver, std::function<void()> restarted,
                           std::function<void(const std::string&)> badLine, int pollMs)
    : path(std::move(path)), deliver(std::move(deliver)), restarted(std::move(restarted)), badLine(std::move(badLine)),
      reader(std::make_unique<MonitorCsvReader>())
{
    timer.setInterval(pollMs);
    connect(&timer, &QTimer::timeout, this, &FileFollower::Poll);
}

bool FileFollower::Start(QString* reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return false;
    }
    file.close();
    Poll();
    timer.start();
    return true;
}

void FileFollower::Poll()
{
    QFile file(path);
    // A log being rotated may be missing for a moment; the next look finds it again.
    if (!file.open(QIODevice::ReadOnly))
        return;
    struct stat st {};
    const std::uint64_t id = ::fstat(file.handle(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : fileId;
    const bool replaced = offset > 0 && id != fileId;
    fileId = id;
    if (file.size() < offset || replaced) {
        offset = 0;
        reader = std::make_unique<MonitorCsvReader>();
        restarted();
    }
    if (!file.seek(offset))
        return;
    for (;;) {
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty())
            break;
        offset += chunk.size();
        // The last line may still be being written: the reader keeps it until its line end.
        for (const Reading& r : reader->Feed(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size()))))
            deliver(r);
    }
    for (const BadLine& b : reader->TakeErrors())
        badLine(b.Describe());
}

} // namespace movara::trend
