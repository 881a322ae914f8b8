#include "SerialPort.h"
#include "SystemText.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace movara::line {
namespace {

// Failed reads in a row within a second, with no byte between them, after which a port whose
// state can still be read counts as gone all the same.
constexpr int kFailedReadsBeforeLoss = 1000;
constexpr std::int64_t kFailedReadWindowNs = 1'000'000'000;
constexpr DWORD kReadBufferSize = 2048;
constexpr DWORD kWriteBufferSize = 1024;

constexpr const char* kGoneText = "The device was removed or its other end closed";

std::wstring Wide(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

DWORD MsUntil(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max())
        return INFINITE;
    const Clock::time_point now = Clock::now();
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left);
}

BYTE ParityOf(Parity parity)
{
    switch (parity) {
    case Parity::Odd: return ODDPARITY;
    case Parity::Even: return EVENPARITY;
    case Parity::None: break;
    }
    return NOPARITY;
}

// The fixed line: binary, no parity checking, no flow control, DTR asserted, RTS not; the rest
// of the driver's state (the end-of-file and event characters) stays as it is.
void PutLine(DCB& dcb, const LineSettings& s)
{
    if (s.baudRate > 0)
        dcb.BaudRate = DWORD(s.baudRate);
    dcb.ByteSize = BYTE(s.dataBits);
    dcb.Parity = ParityOf(s.parity);
    dcb.StopBits = s.stopBits == StopBits::kTwo ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.XonLim = 10;
    dcb.XoffLim = 10;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
}

bool Fail(OpenError* error, OpenError::Kind kind, DWORD systemError, const std::string& text = {})
{
    if (error) {
        *error = {};
        error->kind = kind;
        error->text = text.empty() ? SystemText(systemError) : text;
        error->systemError = int(systemError);
    }
    return false;
}

} // namespace

struct SerialPort::System {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A read of one byte is in flight while the port is open, without a timeout; its event is
    // what a loop waits on. When it ends, what else has come is read at once. (The timeouts that
    // would make one read wait for the first byte and then return, MAXDWORD twice and a
    // constant, are not kept by wine, which the Windows build is tested under.)
    OVERLAPPED readOv{};
    OVERLAPPED writeOv{};
    bool readPending = false;
    std::uint8_t readBuffer[1];
    std::vector<std::uint8_t> ready; // read, not yet handed out
    std::int32_t appliedRate = 9600;
    int failedReads = 0;
    std::int64_t firstFailedReadNs = 0;

    System()
    {
        readOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~System()
    {
        CloseAll();
        CloseHandle(readOv.hEvent);
        CloseHandle(writeOv.hEvent);
    }

    bool Open() const { return handle != INVALID_HANDLE_VALUE; }

    bool StillThere() const
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        return Open() && GetCommState(handle, &dcb);
    }

    void ReadBackRate()
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(handle, &dcb))
            appliedRate = std::int32_t(dcb.BaudRate);
    }

    // Takes in a finished read, and what else has come since; false when it failed.
    bool Collect(DWORD got, bool ok)
    {
        readPending = false;
        if (!ok)
            return false;
        ready.insert(ready.end(), readBuffer, readBuffer + got);
        if (got == 0)
            return true;
        failedReads = 0;
        COMSTAT status{};
        DWORD errors = 0;
        if (!ClearCommError(handle, &errors, &status) || status.cbInQue == 0)
            return true;
        std::vector<std::uint8_t> more(status.cbInQue);
        DWORD moreGot = 0;
        // The bytes are there, so this read ends at once.
        if (!ReadFile(handle, more.data(), DWORD(more.size()), &moreGot, &readOv)
            && (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(handle, &readOv, &moreGot, TRUE)))
            return true; // what the first read got is kept; the next read tells of a failure
        ready.insert(ready.end(), more.begin(), more.begin() + moreGot);
        return true;
    }

    // Starts the next read; false when it failed at once. The event stays signalled while
    // bytes wait in `ready`, so the loop comes back for them.
    bool StartRead()
    {
        if (readPending || !Open())
            return true;
        if (!ready.empty()) {
            SetEvent(readOv.hEvent);
            return true;
        }
        ResetEvent(readOv.hEvent);
        DWORD got = 0;
        if (ReadFile(handle, readBuffer, 1, &got, &readOv)) {
            Collect(got, true);
            SetEvent(readOv.hEvent);
            return true;
        }
        if (GetLastError() == ERROR_IO_PENDING) {
            readPending = true;
            return true;
        }
        return false;
    }

    // Waits for the read in flight up to `ms`; false when it failed.
    bool Finish(DWORD ms)
    {
        if (!readPending)
            return true;
        if (WaitForSingleObject(readOv.hEvent, ms) != WAIT_OBJECT_0)
            return true;
        DWORD got = 0;
        const BOOL ok = GetOverlappedResult(handle, &readOv, &got, FALSE);
        return Collect(got, ok != 0);
    }

    void CloseAll()
    {
        if (!Open())
            return;
        CancelIoEx(handle, nullptr);
        DWORD ignored = 0;
        if (readPending)
            GetOverlappedResult(handle, &readOv, &ignored, TRUE);
        readPending = false;
        ready.clear();
        PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        ResetEvent(readOv.hEvent);
    }
};

std::string DevicePath(const std::string& name)
{
    return name.rfind("\\\\", 0) == 0 ? name : "\\\\.\\" + name;
}

SerialPort::SerialPort() : system(std::make_unique<System>()) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const std::string& portName, const LineSettings& wanted, OpenError* error)
{
    if (IsOpen())
        return Fail(error, OpenError::Kind::kAlreadyOpen, 0, kAlreadyOpenText);
    const std::string devicePath = DevicePath(portName);
    // No sharing: the system refuses every other opener while this one holds the port.
    HANDLE handle = CreateFileW(Wide(devicePath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        switch (failure) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return Fail(error, OpenError::Kind::kNotFound, failure);
        // A port another program holds is refused as access denied.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return Fail(error, OpenError::Kind::kInUse, failure, kInUseText);
        default: return Fail(error, OpenError::Kind::kOther, failure);
        }
    }
    system->handle = handle;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        const DWORD failure = GetLastError();
        system->CloseAll();
        return Fail(error, OpenError::Kind::kNotASerialPort, failure);
    }
    const DWORD previousRate = dcb.BaudRate;
    PutLine(dcb, wanted);
    // A setting the driver refuses (most often the rate) keeps the driver's value for it.
    if (!SetCommState(handle, &dcb)) {
        dcb.BaudRate = previousRate;
        SetCommState(handle, &dcb);
    }
    system->ReadBackRate();
    SetupComm(handle, kReadBufferSize, kWriteBufferSize);
    // No timeouts: a read ends when its bytes have come (see System), a write when it is
    // through (Write waits up to its deadline).
    COMMTIMEOUTS timeouts{};
    SetCommTimeouts(handle, &timeouts);
    warning.clear();
    if (!EscapeCommFunction(handle, SETDTR) || !EscapeCommFunction(handle, CLRRTS))
        warning = "cannot set DTR and RTS: " + SystemText(GetLastError());
    PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    settings = wanted;
    name = portName;
    path = devicePath;
    lostReason.clear();
    system->failedReads = 0;
    if (!system->StartRead()) {
        const DWORD failure = GetLastError();
        system->CloseAll();
        return Fail(error, OpenError::Kind::kOther, failure);
    }
    return true;
}

bool SerialPort::IsOpen() const { return system->Open(); }

void SerialPort::Close() { system->CloseAll(); }

NativeHandle SerialPort::Handle() const { return IsOpen() ? system->readOv.hEvent : kNoHandle; }

std::int64_t SerialPort::CharacterNs() const
{
    return CharactersNs(1, CharacterBitsOf(settings), system->appliedRate);
}

bool SerialPort::SetBaudRate(std::int32_t rate)
{
    settings.baudRate = rate;
    if (!IsOpen())
        return true;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (rate <= 0 || !GetCommState(system->handle, &dcb))
        return false;
    dcb.BaudRate = DWORD(rate);
    if (!SetCommState(system->handle, &dcb))
        return false;
    system->ReadBackRate();
    return system->appliedRate == rate;
}

bool SerialPort::SetParity(Parity parity)
{
    settings.parity = parity;
    if (!IsOpen())
        return true;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(system->handle, &dcb))
        return false;
    dcb.Parity = ParityOf(parity);
    dcb.fParity = FALSE;
    return SetCommState(system->handle, &dcb) != 0;
}

void SerialPort::Drain()
{
    if (IsOpen())
        FlushFileBuffers(system->handle);
}

bool SerialPort::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!IsOpen())
            return false;
        ResetEvent(system->writeOv.hEvent);
        DWORD wrote = 0;
        const DWORD count = DWORD(std::min<std::size_t>(bytes.size() - done, 0x7FFFFFFF));
        BOOL ok = WriteFile(system->handle, bytes.data() + done, count, &wrote, &system->writeOv);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(system->writeOv.hEvent, MsUntil(deadline)) != WAIT_OBJECT_0) {
                // Not through by the deadline: taken back, and no loss.
                CancelIoEx(system->handle, &system->writeOv);
                GetOverlappedResult(system->handle, &system->writeOv, &wrote, TRUE);
                return false;
            }
            ok = GetOverlappedResult(system->handle, &system->writeOv, &wrote, FALSE);
        }
        if (!ok) {
            lostReason = "Write failed: " + SystemText(GetLastError());
            system->CloseAll();
            return false;
        }
        done += wrote;
    }
    return true;
}

ReadResult SerialPort::Read(std::span<std::uint8_t> into, Clock::time_point deadline)
{
    if (!IsOpen())
        return {0, IsLost() ? ReadStatus::kLost : ReadStatus::kNothing};
    bool ok = true;
    // A read that ends without a byte is started again until the deadline.
    for (;;) {
        if (!system->ready.empty())
            break;
        if (!system->StartRead()) {
            ok = false;
            break;
        }
        if (!system->ready.empty())
            break;
        if (!system->Finish(MsUntil(deadline))) {
            ok = false;
            break;
        }
        if (!system->ready.empty() || system->readPending)
            break; // bytes, or the deadline passed with the read still in flight
        if (MsUntil(deadline) == 0) {
            ok = system->StartRead();
            break;
        }
    }
    if (!ok) {
        DWORD errors = 0;
        ClearCommError(system->handle, &errors, nullptr);
        if (system->StillThere()) {
            const std::int64_t now = NowNs();
            if (system->failedReads == 0 || now - system->firstFailedReadNs > kFailedReadWindowNs) {
                system->failedReads = 0;
                system->firstFailedReadNs = now;
            }
            if (++system->failedReads < kFailedReadsBeforeLoss) {
                // A read that cannot even start leaves the event as it was: set, so that the
                // loop comes back and the failures are counted to their end.
                if (!system->StartRead())
                    SetEvent(system->readOv.hEvent);
                return {};
            }
        }
        lostReason = kGoneText;
        system->CloseAll();
        return {0, ReadStatus::kLost};
    }
    const std::size_t count = std::min(into.size(), system->ready.size());
    std::copy_n(system->ready.begin(), count, into.begin());
    system->ready.erase(system->ready.begin(), system->ready.begin() + std::ptrdiff_t(count));
    system->StartRead();
    return {count, count > 0 ? ReadStatus::kData : ReadStatus::kNothing};
}

std::size_t SerialPort::DiscardInput()
{
    if (!IsOpen())
        return 0;
    system->Finish(0);
    COMSTAT status{};
    DWORD errors = 0;
    const std::size_t queued = ClearCommError(system->handle, &errors, &status) ? status.cbInQue : 0;
    const std::size_t dropped = system->ready.size() + queued;
    system->ready.clear();
    PurgeComm(system->handle, PURGE_RXCLEAR);
    system->StartRead();
    return dropped;
}

} // namespace movara::line
