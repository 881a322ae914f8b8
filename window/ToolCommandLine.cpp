/*
 * Turns the argument list into one result in a single left-to-right pass, which ends early at a
 * help, version or refused argument, and builds the help text from the shared usage line and
 * language texts.
 */
#include "ToolCommandLine.h"

TToolCommandLine ParseToolCommandLine(const QStringList& arguments)
{
    TToolCommandLine line;
    // Returns a copy of the result, so a language or port read before the bad argument stays set
    // beside the refusal.
    auto refuse = [&line](const QString& why) {
        line.Action = TToolCommandLine::taRefuse;
        line.Refusal = why;
        return line;
    };
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--help")) {
            line.Action = TToolCommandLine::taHelp;
            return line;
        }
        if (argument == QLatin1String("--version")) {
            line.Action = TToolCommandLine::taVersion;
            return line;
        }
        if (argument == QLatin1String("--lang") || argument.startsWith(QLatin1String("--lang="))) {
            // "--lang" has 6 characters, so "--lang=en" yields "en" from position 7. The bare form
            // consumes the next argument, even "--help"; at the end of the list, value() gives an
            // empty string instead of reading past it.
            const QString value = argument.size() > 6 ? argument.mid(7) : arguments.value(++i);
            line.Language = movara::ParseUiLanguage(value);
            if (!line.Language)
                return refuse(QStringLiteral("--lang takes zh or en, not '%1'").arg(value));
            continue;
        }
        // No port name starts with "-", so such an argument is a mistyped option.
        if (argument.startsWith(QLatin1Char('-')))
            return refuse(QStringLiteral("unknown option '%1'").arg(argument));
        // Later port arguments are ignored, not refused.
        if (!line.Port)
            line.Port = argument;
    }
    return line;
}

QString ToolHelp()
{
    // QLatin1String takes each byte as one character, so these texts must stay ASCII or Latin-1;
    // UTF-8 would come out garbled.
    return QLatin1String(kToolUsage) + QLatin1String(
        "Configure and read a Movara temperature and humidity transmitter, a Modbus RTU device\n"
        "on a serial line.\n"
        "\n"
        "PORT is put in the port box at start-up, for example /dev/ttyUSB0; without it the box\n"
        "shows the last serial port the system lists.\n"
        "\n")
        + QLatin1String(movara::kUiLanguageDefaultHelp)
        + QLatin1String("\n"
                        "Options:\n"
                        "  --lang LANG  ")
        + QLatin1String(movara::kUiLanguageHelp)
        + QLatin1String("\n"
                        "  --help       display this help and exit\n"
                        "  --version    output version information and exit\n");
}
