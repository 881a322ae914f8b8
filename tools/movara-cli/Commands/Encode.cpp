// encode: the request bytes of a command, as the window builds them.

#include "Commands.h"

#include "Frames.h"
#include "TextConv.h"

namespace movara::cli {
namespace {

int Encode(const Invocation& inv)
{
    const std::vector<std::string>& args = inv.args.positionals;
    if (args.empty())
        throw UsageError("encode: missing request (find, read-data, read-settings, write-settings)");
    const std::string& request = args[0];
    const std::size_t given = args.size() - 1;
    auto expect = [&](std::size_t count, const char* names) {
        if (given != count)
            throw UsageError("encode " + Shown(request) + ": expected " + names + ", got "
                             + std::to_string(given) + " argument" + (given == 1 ? "" : "s"));
    };

    FrameBuffer TxFrame{};
    std::size_t length = 0;
    if (request == "find") {
        expect(0, "no arguments");
        length = BuildFindAddress(TxFrame);
    } else if (request == "read-data") {
        expect(1, "ADDRESS");
        length = BuildReadData(TxFrame, static_cast<std::uint8_t>(ToInt(args[1])));
    } else if (request == "read-settings") {
        expect(1, "ADDRESS");
        length = BuildReadSettings(TxFrame, static_cast<std::uint8_t>(ToInt(args[1])));
    } else if (request == "write-settings") {
        expect(6, "ADDRESS NEW_ADDRESS BAUD_INDEX PARITY_INDEX TEMP_CAL HUM_CAL");
        // Converted in the order the window takes its fields, so the first bad one is reported;
        // both calibration texts become numbers before either is scaled, as in the window; every
        // value keeps the window's low 16 bits, so the frame is the window's.
        const auto address = static_cast<std::uint8_t>(ToInt(args[1]));
        DeviceSettings settings;
        settings.address = ToInt(args[2]);
        settings.baudIndex = ToInt(args[3]);
        settings.parityIndex = ToInt(args[4]);
        const long double temperatureCalibration = ToFloat(args[5]);
        const long double humidityCalibration = ToFloat(args[6]);
        settings.temperatureCalibration = CalibrationTenths(temperatureCalibration);
        settings.humidityCalibration = CalibrationTenths(humidityCalibration);
        length = BuildWriteSettings(TxFrame, address, settings);
    } else {
        throw UsageError("encode: unknown request '" + Shown(request)
                         + "' (find, read-data, read-settings, write-settings)");
    }
    inv.out.Write(SpacedHex(TxFrame.data(), length) + "\n");
    return kExitOk;
}

} // namespace

Command EncodeCommand()
{
    Command c;
    c.name = "encode";
    c.synopsis = "find\nread-data ADDRESS\nread-settings ADDRESS\n"
                 "write-settings ADDRESS NEW_ADDRESS BAUD_INDEX PARITY_INDEX TEMP_CAL HUM_CAL";
    c.summary = "Print the request bytes in hex. Integers may be decimal or $/0x hex; an index of\n"
                "-1 is sent as FF FF. Calibrations use '.' as decimal separator. Values wrap to the\n"
                "registers' 16 bits exactly as the window sends them.";
    c.positionals = true;
    c.run = Encode;
    return c;
}

} // namespace movara::cli
