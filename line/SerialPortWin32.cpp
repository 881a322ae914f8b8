#include "SerialPort.h"

// Filled in by the Win32 implementation; the interface is what the programs build against.
namespace movara::line {

std::string DevicePath(const std::string& name)
{
    return name.rfind("\\\\", 0) == 0 ? name : "\\\\.\\" + name;
}

struct SerialPort::System {};

SerialPort::SerialPort() : system(std::make_unique<System>()) {}
SerialPort::~SerialPort() = default;
bool SerialPort::Open(const std::string&, const LineSettings&, OpenError* error)
{
    if (error)
        error->text = "not built for Windows yet";
    return false;
}
bool SerialPort::IsOpen() const { return false; }
void SerialPort::Close() {}
bool SerialPort::Write(std::span<const std::uint8_t>, Clock::time_point) { return false; }
ReadResult SerialPort::Read(std::span<std::uint8_t>, Clock::time_point) { return {}; }
std::size_t SerialPort::DiscardInput() { return 0; }
NativeHandle SerialPort::Handle() const { return kNoHandle; }
std::int64_t SerialPort::CharacterNs() const { return 0; }
bool SerialPort::SetBaudRate(std::int32_t rate) { settings.baudRate = rate; return false; }
bool SerialPort::SetParity(Parity parity) { settings.parity = parity; return false; }
void SerialPort::Drain() {}

} // namespace movara::line
