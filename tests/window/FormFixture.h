#pragma once

#include "Unit1.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLineEdit;
class QPushButton;

// What the window would have shown in a message box.
struct ShownBox {
    QString kind; // "error" (standard error report) or "plain"
    QString caption;
    QString text;
};

// The real TForm1, shown offscreen, with its message boxes recorded instead of shown.
struct FormUnderTest {
    explicit FormUnderTest(std::function<QStringList()> portLister = {},
                           std::optional<QStringList> portDirectories = std::nullopt);
    ~FormUnderTest();
    TForm1& operator*() { return *form; }
    TForm1* operator->() { return form.get(); }

    QList<ShownBox> shown;
    std::unique_ptr<TForm1> form;
};

// Replaces the edit's text by typing, as an operator would.
void TypeInto(QLineEdit* edit, const QString& text);
// The same for a drop-down: the keys go to the box, which has the focus while it is edited.
void TypeIntoBox(QComboBox* box, const QString& text);
// Moves the focus away from `widget`: "tab" presses Tab in it, "mouse" clicks `target`.
// False when the focus did not leave.
bool LeaveBy(const QString& how, QWidget* widget, QWidget* target);
void Click(QPushButton* button);
// Types the port and baud rate and presses "连接"; true when the port opened.
bool ConnectTo(TForm1& form, const QString& port, const QString& baud = QStringLiteral("9600"));
QStringList LogLines(const TForm1& form);
// The controls that Tab visits, from "连接" on, in order (a drop-down's own edit field is part
// of its box).
QList<QWidget*> TabChain(TForm1& form);
// A decimal text written with "." in the system locale's separator.
QString Dec(QString text);
