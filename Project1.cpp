#include "Unit1.h"

#include <MovaraVersion.h>
#include <UiLanguage.h>

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr const char* kUsage = "Usage: movara-tool [--lang zh|en] [PORT]\n";

const std::string kHelp = std::string(kUsage) +
    "Configure and read a Movara temperature and humidity transmitter, a Modbus RTU device\n"
    "on a serial line.\n"
    "\n"
    "PORT is put in the port box at start-up, for example /dev/ttyUSB0; without it the box\n"
    "shows the last serial port the system lists.\n"
    "\n"
    + movara::kUiLanguageDefaultHelp +
    "\n"
    "Options:\n"
    "  --lang LANG  " + movara::kUiLanguageHelp + "\n"
    "  --help       display this help and exit\n"
    "  --version    output version information and exit\n";

// Nothing is lost on the way to a pipe or a file without anyone noticing.
int Print(const char* text)
{
    return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

int Refuse(const char* what, const char* argument)
{
    std::fprintf(stderr, "movara-tool: %s '%s'\n%s", what, argument, kUsage);
    return 2;
}

} // namespace

// movara-tool [--lang zh|en] [PORT]: the one optional argument becomes the port box's text after
// start-up.
int main(int argc, char* argv[])
{
    const char* port = nullptr;
    std::optional<movara::TUiLanguage> language;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0)
            return Print(kHelp.c_str());
        if (std::strcmp(argv[i], "--version") == 0)
            return Print("movara-tool " MOVARA_VERSION "\n");
        if (std::strcmp(argv[i], "--lang") == 0 || std::strncmp(argv[i], "--lang=", 7) == 0) {
            const char* value = argv[i][6] == '=' ? argv[i] + 7 : (i + 1 < argc ? argv[++i] : "");
            language = movara::ParseUiLanguage(QString::fromLocal8Bit(value));
            if (!language)
                return Refuse("--lang takes zh or en, not", value);
            continue;
        }
        // No port name starts with "-", so such an argument is a mistyped option.
        if (argv[i][0] == '-')
            return Refuse("unknown option", argv[i]);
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
    if (!movara::InstallUiLanguage(application, movara::ChooseUiLanguage(language),
                                   QStringLiteral("movara-tool")))
        std::fputs("movara-tool: the English texts are missing from this build\n", stderr);

    TForm1 Form1;
    if (port)
        Form1.ComboBox5->SetText(QString::fromLocal8Bit(port));
    Form1.show();
    return application.exec();
}
