#pragma once

// The language of a Movara Qt window: Chinese, the language its texts are written in, or
// English, their translation. One rule for every such program (movara-tool, movara-trend):
//
//   --lang zh|en, when given, decides. Otherwise the locale does, the way gettext reads it: the
//   first of LC_ALL, LC_MESSAGES, LANG that is set and not empty names the locale; under C or
//   POSIX (with or without a codeset, such as C.UTF-8), or with none of them set, the window is
//   Chinese and LANGUAGE is not looked at. Otherwise the first entry of LANGUAGE's list, when
//   there is one, comes before the locale. A name that starts with "zh" gives Chinese, any
//   other English.
//
// A program parses --lang with ParseUiLanguage(), calls ChooseUiLanguage() with the result and
// then InstallUiLanguage() on its QApplication before it creates a window. Its texts are written
// in Chinese in tr(); its CMake target gets the English with
//   qt_add_translations(TARGET TS_FILES i18n/PROGRAM_en.ts)
// (link movara_ui_language), which builds the file into it as :/i18n/PROGRAM_en.qm.

#include <QString>
#include <QStringView>

#include <optional>

class QCoreApplication;

namespace movara {

enum class TUiLanguage { Chinese, English };

// The locale variables as the environment has them; an unset one is empty.
struct TLocaleVariables {
    QString Language; // LANGUAGE
    QString LcAll;
    QString LcMessages;
    QString Lang;

    static TLocaleVariables FromEnvironment();
};

TUiLanguage UiLanguageForLocale(const TLocaleVariables& locale);

// "zh" or "en", as --lang takes them; nothing for any other text.
std::optional<TUiLanguage> ParseUiLanguage(QStringView name);
// What --help says about --lang, and about the default.
inline constexpr const char* kUiLanguageHelp = "window language: zh (Chinese) or en (English)";
inline constexpr const char* kUiLanguageDefaultHelp =
    "The window is Chinese under a zh_* locale and under C or POSIX, English under any other\n"
    "(the first of LC_ALL, LC_MESSAGES and LANG that is set; LANGUAGE before it, unless it is C).\n";

// The option's language when given, else the locale's.
TUiLanguage ChooseUiLanguage(std::optional<TUiLanguage> option,
                             const TLocaleVariables& locale = TLocaleVariables::FromEnvironment());

// Loads the program's English texts (":/i18n/<program>_en.qm", built into it by
// qt_add_translations) when the language is English, and Qt's own texts (its buttons and
// dialogs) in the language, into the application, which keeps them. False when the program's
// own translation is missing; Qt's are taken where the system has them.
bool InstallUiLanguage(QCoreApplication& application, TUiLanguage language,
                       const QString& program);

} // namespace movara
