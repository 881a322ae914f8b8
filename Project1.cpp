#include "StandardStreams.h"
#include "ToolCommandLine.h"
#include "Unit1.h"

#include <MovaraVersion.h>
#include <UiLanguage.h>

#include <QApplication>

#include <cstdio>

namespace {

// Nothing is lost on the way to a pipe or a file without anyone noticing.
int Print(const QString& text)
{
    return std::fputs(text.toLocal8Bit().constData(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

// movara-tool [--lang zh|en] [PORT]: the one optional argument becomes the port box's text after
// start-up.
int main(int argc, char* argv[])
{
    // Before the port and its lock file are opened, so neither can take a closed stream's
    // number (Qt's own warnings would go onto the line).
    if (!movara::line::HoldStandardStreams()) {
        std::fprintf(stderr, "movara-tool: %s\n", movara::line::kStandardStreamsUnheld);
        return 1;
    }
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const TToolCommandLine line = ParseToolCommandLine(arguments);
    switch (line.Action) {
    case TToolCommandLine::taHelp:
        return Print(ToolHelp());
    case TToolCommandLine::taVersion:
        return Print(QStringLiteral("movara-tool " MOVARA_VERSION "\n"));
    case TToolCommandLine::taRefuse:
        std::fprintf(stderr, "movara-tool: %s\n%s", line.Refusal.toLocal8Bit().constData(), kToolUsage);
        return 2;
    case TToolCommandLine::taRun:
        break;
    }

    // Qt gets no arguments of its own to parse, so a port name is never taken for a Qt option;
    // QT_QPA_PLATFORM and DISPLAY still choose the display.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    // Desktops tie the window to movara-tool.desktop (its icon and name in task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("movara-tool"));
    if (!movara::InstallUiLanguage(application, movara::ChooseUiLanguage(line.Language),
                                   QStringLiteral("movara-tool")))
        std::fputs("movara-tool: the English texts are missing from this build\n", stderr);

    TForm1 Form1;
    if (line.Port)
        Form1.ComboBox5->SetText(*line.Port);
    Form1.show();
    return application.exec();
}
