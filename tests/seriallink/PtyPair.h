/*
 * Forwards each call to one Pty held by value and converts names and bytes to QString and
 * QByteArray on the way, so tests can compare them with Qt values directly.
 */
#pragma once

// The tests' pseudo-terminal in Qt's types, for the TComm tests.

#include "Pty.h"

#include <QByteArray>
#include <QString>

#include <chrono>

#include <termios.h>

namespace movara::test {

class PtyPair {
public:
    bool Ok() const { return pty.Ok(); }
    QString SlaveName() const { return QString::fromStdString(pty.SlaveName()); }
    int Master() const { return pty.Master(); }
    void CloseMaster() { pty.CloseMaster(); }
    bool Write(const QByteArray& bytes) const { return pty.Write(bytes.toStdString()); }
    // The count must not be negative: the cast would turn it into a huge size_t.
    QByteArray Read(int count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const
    {
        return QByteArray::fromStdString(pty.Read(static_cast<std::size_t>(count), deadline));
    }
    termios Line() const { return pty.Line(); }

private:
    Pty pty;
};

} // namespace movara::test
