#include "Unit1.h"

#include <MovaraVersion.h>

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage = "Usage: movara-tool [PORT]\n";

constexpr const char* kHelp =
    "Usage: movara-tool [PORT]\n"
    "Configure and read a Movara temperature and humidity transmitter, a Modbus RTU device\n"
    "on a serial line.\n"
    "\n"
    "PORT is put in the port box at start-up, for example /dev/ttyUSB0; without it the box\n"
    "shows the last serial port the system lists.\n"
    "\n"
    "Options:\n"
    "  --help     display this help and exit\n"
    "  --version  output version information and exit\n";

// Nothing is lost on the way to a pipe or a file without anyone noticing.
int Print(const char* text)
{
    return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

// movara-tool [PORT]: the one optional argument becomes the port box's text after start-up.
int main(int argc, char* argv[])
{
    const char* port = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0)
            return Print(kHelp);
        if (std::strcmp(argv[i], "--version") == 0)
            return Print("movara-tool " MOVARA_VERSION "\n");
        // No port name starts with "-", so such an argument is a mistyped option.
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "movara-tool: unknown option '%s'\n%s", argv[i], kUsage);
            return 2;
        }
        if (!port)
            port = argv[i];
    }

    // Qt gets no arguments of its own to parse, so a port name is never taken for a Qt option;
    // QT_QPA_PLATFORM and DISPLAY still choose the display.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    // Desktops tie the window to movara-tool.desktop (its icon and name in task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("movara-tool"));

    TForm1 Form1;
    if (port)
        Form1.ComboBox5->SetText(QString::fromLocal8Bit(port));
    Form1.show();
    return application.exec();
}
