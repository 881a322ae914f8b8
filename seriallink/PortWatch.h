#pragma once

#include <QStringList>

#include <vector>

namespace movara {

// Tells cheaply whether the serial ports may have changed since the last look. Listing the
// ports costs thousands of system calls (Qt asks udev about every tty); a port comes and goes
// as an entry of a device directory, which changes that directory's times, and looking at
// those costs one stat() per directory.
class TPortWatch {
public:
    // Where the system's serial devices appear: /dev, except on Windows, whose port list is
    // the registry's and cheap to read, so there is nothing to watch.
    static QStringList SystemDirectories();

    explicit TPortWatch(QStringList directories = SystemDirectories());

    // True on the first look and when a directory's times differ from the last look, and once
    // more on the look after either: file times are coarse (a second change within the same
    // tick of the clock leaves them as they were), and a device may still be settling when its
    // node appears. Always true without directories.
    bool MayHaveChanged();

private:
    struct Stamp {
        bool found = false;
        long long modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
        bool operator==(const Stamp&) const = default;
    };

    QStringList directories;
    std::vector<Stamp> last;
    bool lookAgain = false;
};

} // namespace movara
