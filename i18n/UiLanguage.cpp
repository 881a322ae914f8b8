/*
 * Settles whether the window is Chinese or English and loads the translators for it. The choice
 * depends only on an optional explicit language and a TLocaleVariables value, so it can be run on
 * made-up locales. InstallUiLanguage then acts on the result, and needs an existing application
 * because the translators become its children.
 */
#include "UiLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

namespace movara {

namespace {

bool IsCLocale(const QString& name)
{
    // "C", "POSIX", "C.UTF-8", "POSIX@euro" and the like.
    QStringView base(name);
    // Both cuts run in turn, so "de_DE.UTF-8@euro" shrinks to "de_DE". The whole remainder is
    // compared afterwards, not a prefix.
    for (const QChar cut : {QLatin1Char('.'), QLatin1Char('@')})
        if (const qsizetype at = base.indexOf(cut); at >= 0)
            base = base.left(at);
    return base == QLatin1String("C") || base == QLatin1String("POSIX");
}

TUiLanguage ForName(QStringView name)
{
    // Case counts: "zh_TW.UTF-8" gives Chinese, "ZH" English.
    return name.startsWith(QLatin1String("zh")) ? TUiLanguage::Chinese : TUiLanguage::English;
}

// Qt's own translations are named by language and country; a Chinese window takes the country's
// when the locale has one Qt translates (zh_TW), simplified Chinese otherwise.
QLocale QtLocaleFor(TUiLanguage language)
{
    if (language == TUiLanguage::English)
        return QLocale(QLocale::English, QLocale::UnitedStates);
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::Chinese)
        return system;
    return QLocale(QLocale::Chinese, QLocale::China);
}

} // namespace

TLocaleVariables TLocaleVariables::FromEnvironment()
{
    return {qEnvironmentVariable("LANGUAGE"), qEnvironmentVariable("LC_ALL"),
            qEnvironmentVariable("LC_MESSAGES"), qEnvironmentVariable("LANG")};
}

TUiLanguage UiLanguageForLocale(const TLocaleVariables& locale)
{
    QString name;
    for (const QString* variable : {&locale.LcAll, &locale.LcMessages, &locale.Lang})
        if (!variable->isEmpty()) {
            name = *variable;
            break;
        }
    // Tested before LANGUAGE is split: LC_ALL=C gives Chinese even with LANGUAGE=en and
    // LANG=en_US.
    if (name.isEmpty() || IsCLocale(name))
        return TUiLanguage::Chinese;
    // Skipping empty parts makes ":zh_CN:en" yield "zh_CN"; an empty first entry would otherwise
    // count as English.
    const QStringList preferred = locale.Language.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return ForName(preferred.isEmpty() ? name : preferred.front());
}

std::optional<TUiLanguage> ParseUiLanguage(QStringView name)
{
    // Exact match only: "zh_CN" gives nullopt, which leaves the caller to decide about unknown
    // text.
    if (name == QLatin1String("zh"))
        return TUiLanguage::Chinese;
    if (name == QLatin1String("en"))
        return TUiLanguage::English;
    return std::nullopt;
}

TUiLanguage ChooseUiLanguage(std::optional<TUiLanguage> option, const TLocaleVariables& locale)
{
    return option ? *option : UiLanguageForLocale(locale);
}

bool InstallUiLanguage(QCoreApplication& application, TUiLanguage language,
                       const QString& program)
{
    const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale qtLocale = QtLocaleFor(language);
    for (const char* catalogue : {"qtbase", "qtserialport"}) {
        auto* qt = new QTranslator(&application);
        // A Qt catalogue that fails to load is dropped at once and does not affect the return
        // value.
        if (qt->load(qtLocale, QLatin1String(catalogue), QStringLiteral("_"), qtFolder))
            QCoreApplication::installTranslator(qt);
        else
            delete qt;
    }
    // The program's texts are Chinese as written; only English needs a translation.
    if (language == TUiLanguage::Chinese)
        return true;
    auto* own = new QTranslator(&application);
    if (!own->load(QStringLiteral(":/i18n/%1_en.qm").arg(program))) {
        delete own;
        return false;
    }
    // Qt asks the translator installed last first, so the program's own texts win over Qt's.
    QCoreApplication::installTranslator(own);
    return true;
}

} // namespace movara
