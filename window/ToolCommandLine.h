#pragma once

#include <UiLanguage.h>

#include <QString>
#include <QStringList>

#include <optional>

// movara-tool's command line: [--lang zh|en] [PORT], or --help, or --version.
struct TToolCommandLine {
    enum TAction { taRun, taHelp, taVersion, taRefuse };
    TAction Action = taRun;
    std::optional<movara::TUiLanguage> Language; // --lang; the locale decides without it
    std::optional<QString> Port;                 // the first argument that is no option
    QString Refusal; // taRefuse: what was wrong, for "movara-tool: <Refusal>" and the usage
};

// The arguments after the program's name. The first of --help and --version wins over anything
// after it, as long as nothing before it was refused.
TToolCommandLine ParseToolCommandLine(const QStringList& arguments);

inline constexpr const char* kToolUsage = "Usage: movara-tool [--lang zh|en] [PORT]\n";
QString ToolHelp();
