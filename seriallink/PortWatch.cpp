/*
 * Compares the times of the watched directories with those kept from the last look to decide
 * whether listing the ports again is worthwhile.
 */
#include "PortWatch.h"

#ifndef Q_OS_WIN
#include <QFile>

#include <sys/stat.h>
#endif

#include <utility>

namespace movara {

QStringList TPortWatch::SystemDirectories()
{
#ifdef Q_OS_WIN
    return {};
#else
    return {QStringLiteral("/dev")};
#endif
}

TPortWatch::TPortWatch(QStringList watched) : directories(std::move(watched)) {}

bool TPortWatch::MayHaveChanged()
{
#ifdef Q_OS_WIN
    return true;
#else
    if (directories.isEmpty())
        return true;
    std::vector<Stamp> now;
    for (const QString& directory : std::as_const(directories)) {
        Stamp stamp;
        struct stat info {};
        if (::stat(QFile::encodeName(directory).constData(), &info) == 0) {
            stamp = {true, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                     info.st_ctim.tv_nsec};
        }
        now.push_back(stamp);
    }
    const bool changed = now != last;
    const bool result = changed || lookAgain;
    // Set from the change alone, not from the result; otherwise one change would keep every later
    // look true. It gives true, true, then false.
    lookAgain = changed;
    last = std::move(now);
    return result;
#endif
}

} // namespace movara
