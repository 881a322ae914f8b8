/*
 * Starts one request: the reset comes before the write, so it cannot discard bytes of the reply.
 */
#include "SendFrame.h"

#include "ReplyAssembly.h"
#include "TComm.h"

#include <QThread>

namespace movara {

bool SendFrame(TComm& comm, ReplyAssembly& assembly, const std::uint8_t* bytes, std::size_t count)
{
    assembly.Reset();
    comm.Write(bytes, static_cast<int>(count));
    QThread::msleep(30);
    return true;
}

} // namespace movara
