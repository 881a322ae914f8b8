/*
 * Builds a real form for the tests and drives it with simulated keys and clicks. The constructor
 * installs the message recorders before the form exists, then shows and activates it, because the
 * typing and Tab helpers depend on keyboard focus. ConnectTo combines the typing and clicking
 * helpers and reads the result from the form's port.
 */
#include "FormFixture.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QTest>

FormUnderTest::FormUnderTest(std::function<QStringList()> portLister,
                             std::optional<QStringList> portDirectories)
{
    TFormOptions options;
    // The handlers hold this object's address, so it must stay in place while the form lives.
    options.Messages.ShowError = [this](const QString& caption, const QString& text) {
        shown.append({QStringLiteral("error"), caption, text});
    };
    options.Messages.ShowMessage = [this](const QString& caption, const QString& text) {
        shown.append({QStringLiteral("plain"), caption, text});
    };
    options.PortLister = std::move(portLister);
    options.PortDirectories = std::move(portDirectories);
    form = std::make_unique<TForm1>(std::move(options));
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        qWarning("window not exposed");
    // Focus moves, and so leaves a box, only in the active window.
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get()))
        qWarning("window not active");
}

// Members go in reverse order: the form is destroyed while the list its handlers write to still
// exists.
FormUnderTest::~FormUnderTest() = default;

void TypeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    // Deletes the selection even when the new text is empty and no further key follows.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

void TypeIntoBox(QComboBox* box, const QString& text)
{
    box->setFocus();
    box->lineEdit()->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, text);
}

bool LeaveBy(const QString& how, QWidget* widget, QWidget* target)
{
    if (how == QLatin1String("tab"))
        QTest::keyClick(widget, Qt::Key_Tab);
    else
        QTest::mouseClick(target, Qt::LeftButton);
    return !widget->hasFocus();
}

void Click(QPushButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

bool ConnectTo(TForm1& form, const QString& port, const QString& baud)
{
    TypeInto(form.ComboBox5->lineEdit(), port);
    // A rate that is already shown is left untouched, so no edit takes place.
    if (form.ComboBox3->currentText() != baud)
        TypeInto(form.ComboBox3->lineEdit(), baud);
    Click(form.BitBtn1);
    return form.Comm1.IsOpen();
}

QStringList LogLines(const TForm1& form)
{
    QStringList lines;
    for (int i = 0; i < form.ListBox1->count(); ++i)
        lines << form.ListBox1->item(i)->text();
    return lines;
}

QList<QWidget*> TabChain(TForm1& form)
{
    QList<QWidget*> chain;
    QWidget* w = form.BitBtn1;
    do {
        // The bit test also accepts StrongFocus, which includes TabFocus, but not ClickFocus.
        if ((w->focusPolicy() & Qt::TabFocus) && !qobject_cast<QComboBox*>(w->parentWidget()))
            chain << w;
        w = w->nextInFocusChain();
    } while (w != form.BitBtn1 && chain.size() < 100);
    return chain;
}

QString Dec(QString text)
{
    // Where the separator is a comma, "23.5" becomes "23,5".
    return text.replace(QLatin1Char('.'), QLocale::system().decimalPoint());
}
