// How long after the last byte of a reply its chunk reaches the owner's thread, beyond the
// ReadIntervalTimeout that has to pass anyway. The device side is an openpty master.
//
//   bench_seriallink [repetitions]

#include "TComm.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <pty.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    // Rounds to the nearest index: of 200 values, 0.9 gives index 179 and 1.0 the last one, the
    // maximum. The list must not be empty.
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[index];
}

int Run(int repetitions)
{
    int master = -1;
    int slave = -1;
    char name[128] = {};
    // Fills name with the path of the slave side, which TComm then opens as its port. The master
    // stays with the benchmark and plays the device.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    ::close(slave);

    movara::TComm comm;
    comm.SetCommName(QString::fromLocal8Bit(name));
    QString reason;
    if (!comm.Open(&reason)) {
        std::fprintf(stderr, "open %s: %s\n", name, qPrintable(reason));
        return 1;
    }

    // A read-settings reply: 17 bytes.
    const QByteArray reply = QByteArray::fromHex("01030c00010003000100050003010598b3");
    Clock::time_point lastByte;
    Clock::time_point arrival;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    // The guard ends the loop with 1 and a chunk ends it with 0, which is how the code after
    // exec() tells them apart.
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] { loop.exit(1); });
    // With loop as the context object, the handler runs on this thread even if the signal comes
    // from another. The time is taken first, so it includes the handover between threads.
    QObject::connect(&comm, &movara::TComm::ReceiveData, &loop, [&](const QByteArray&) {
        arrival = Clock::now();
        loop.quit();
    });

    std::printf("%-22s %8s %10s %10s %10s\n", "ReadIntervalTimeout", "runs", "median ms", "p90 ms", "max ms");
    for (int timeout : {10, 30}) {
        comm.SetReadIntervalTimeout(timeout);
        std::vector<double> extra;
        extra.reserve(std::size_t(repetitions));
        for (int i = 0; i < repetitions; ++i) {
            // The reply goes out in a single write, so there is no pause inside it that could
            // split it into two chunks.
            if (::write(master, reply.constData(), size_t(reply.size())) != reply.size()) {
                std::perror("write");
                return 1;
            }
            lastByte = Clock::now();
            guard.start(5000);
            const int result = loop.exec();
            // Without this the old timeout could go off during a later wait.
            guard.stop();
            if (result != 0) {
                std::fprintf(stderr, "no chunk within 5 s\n");
                return 1;
            }
            const double ms = std::chrono::duration<double, std::milli>(arrival - lastByte).count();
            // Only the excess is kept: a chunk after 10.35 ms with a timeout of 10 counts as 0.35
            // ms.
            extra.push_back(ms - timeout);
            QThread::msleep(2);
        }
        std::printf("%-22d %8d %10.3f %10.3f %10.3f\n", timeout, repetitions, Percentile(extra, 0.5),
                    Percentile(extra, 0.9), Percentile(extra, 1.0));
    }
    comm.Close();
    ::close(master);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The application object has to exist before Run starts its event loop and timer.
    QCoreApplication app(argc, argv);
    // At least one repetition, so that the percentiles have a value to pick; text that is no
    // number also ends up as 1.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    return Run(repetitions);
}
