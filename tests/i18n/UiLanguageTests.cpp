// Which language the window speaks for a given --lang and locale.

#include <UiLanguage.h>

#include <QTest>

using movara::TLocaleVariables;
using movara::TUiLanguage;

// Runs table-driven checks of how the window's language follows from the locale variables and from
// the --lang text. Each _data slot fills a table, and Qt Test then calls the slot of the same name
// once per row, which fetches the columns by name. Registering the enum as a metatype lets it be
// stored in such a column.
Q_DECLARE_METATYPE(TUiLanguage)

class UiLanguageTests : public QObject {
    Q_OBJECT

private slots:
    void locale_data();
    void locale();
    void option_data();
    void option();
};

void UiLanguageTests::locale_data()
{
    // Names and types must agree with the QFETCH lines in locale(), and each row must supply its
    // values in this order.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("lcMessages");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<TUiLanguage>("expected");

    const auto zh = TUiLanguage::Chinese;
    const auto en = TUiLanguage::English;
    // Takes the variables in the order in which locale() puts them into TLocaleVariables.
    auto row = [](const char* name, const char* language, const char* all, const char* messages,
                  const char* lang, TUiLanguage expected) {
        QTest::newRow(name) << QString::fromLatin1(language) << QString::fromLatin1(all)
                            << QString::fromLatin1(messages) << QString::fromLatin1(lang) << expected;
    };
    // Chinese is the default, and the C and POSIX locales count as no choice at all.
    row("nothing set", "", "", "", "", zh);
    row("C", "", "C", "", "", zh);
    row("C.UTF-8", "", "C.UTF-8", "", "", zh);
    row("POSIX", "", "", "", "POSIX", zh);
    row("zh_CN.UTF-8", "", "", "", "zh_CN.UTF-8", zh);
    row("zh_TW", "", "", "zh_TW.UTF-8", "", zh);
    // The encoding after the dot plays no part, nor does a modifier such as @euro.
    row("zh_CN.GBK", "", "zh_CN.GBK", "", "", zh);
    row("en_US", "", "", "", "en_US.UTF-8", en);
    // Languages other than Chinese get English, not the default.
    row("de_DE", "", "de_DE.UTF-8", "", "", en);
    row("en_GB@euro", "", "", "", "en_GB@euro", en);
    // A name that only starts like C is no C locale.
    row("ca_ES", "", "", "", "ca_ES.UTF-8", en);
    // LC_ALL before LC_MESSAGES before LANG.
    row("LC_ALL over LANG", "", "en_US.UTF-8", "", "zh_CN.UTF-8", en);
    row("LC_ALL C over LANG", "", "C.UTF-8", "", "zh_CN.UTF-8", zh);
    row("LC_MESSAGES over LANG", "", "", "zh_CN.UTF-8", "en_US.UTF-8", zh);
    // LANGUAGE's first entry comes first, except under C, where gettext ignores it too.
    row("LANGUAGE over LANG", "zh_CN:en", "", "", "en_US.UTF-8", zh);
    // LANGUAGE beats even LC_ALL as long as the locale in force is not C.
    row("LANGUAGE over LC_ALL", "en", "zh_CN.UTF-8", "", "", en);
    row("LANGUAGE under C", "en_US", "C.UTF-8", "", "", zh);
    // With no locale set, the C rule applies, so LANGUAGE is ignored here too.
    row("LANGUAGE with nothing set", "en_US", "", "", "", zh);
    // The empty first entry is skipped and zh_CN decides; falling through to LANG would give
    // English.
    row("LANGUAGE with an empty entry", ":zh_CN", "", "", "en_US.UTF-8", zh);
}

void UiLanguageTests::locale()
{
    QFETCH(QString, language);
    QFETCH(QString, lcAll);
    QFETCH(QString, lcMessages);
    QFETCH(QString, lang);
    QFETCH(TUiLanguage, expected);
    QCOMPARE(movara::UiLanguageForLocale({language, lcAll, lcMessages, lang}), expected);
    // No --lang: the locale decides.
    QCOMPARE(movara::ChooseUiLanguage(std::nullopt, {language, lcAll, lcMessages, lang}), expected);
}

void UiLanguageTests::option_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<TUiLanguage>("expected");
    QTest::newRow("zh") << "zh" << true << TUiLanguage::Chinese;
    QTest::newRow("en") << "en" << true << TUiLanguage::English;
    // Matching is case-sensitive and exact. In the invalid rows the expected column only fills the
    // table, as option() returns before reading it.
    QTest::newRow("upper case") << "EN" << false << TUiLanguage::English;
    QTest::newRow("a locale name") << "zh_CN" << false << TUiLanguage::Chinese;
    QTest::newRow("empty") << "" << false << TUiLanguage::Chinese;
}

void UiLanguageTests::option()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(TUiLanguage, expected);
    const auto parsed = movara::ParseUiLanguage(text);
    QCOMPARE(parsed.has_value(), valid);
    // An invalid text gives an empty optional, which must not be dereferenced below.
    if (!valid)
        return;
    QCOMPARE(*parsed, expected);
    // The option wins over the locale either way.
    QCOMPARE(movara::ChooseUiLanguage(parsed, {{}, QStringLiteral("zh_CN.UTF-8"), {}, {}}), expected);
    // With both locales tried, one of them contradicts the option whichever language it names.
    QCOMPARE(movara::ChooseUiLanguage(parsed, {{}, QStringLiteral("en_US.UTF-8"), {}, {}}), expected);
}

// Needs no display, since it creates a QCoreApplication rather than a GUI one.
QTEST_GUILESS_MAIN(UiLanguageTests)
#include "UiLanguageTests.moc"
