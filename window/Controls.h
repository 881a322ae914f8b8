#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

// Small control kinds that Qt lacks in the form the window uses.

// An editable drop-down with the designer's ItemIndex: what is written to the device is the index
// of a list entry, and a box whose shown text names no entry has none (-1). Its text is what the
// operator typed: nothing completes it and nothing rewrites it. A text that equals an entry
// exactly (case included) counts as that entry, and Qt selects it when the operator presses
// Enter or leaves the box.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(QWidget* parent = nullptr);

    int ItemIndex() const;
    // An index outside the list clears both the selection and the text.
    void SetItemIndex(int index);
    // Sets the shown text; the matching entry, if any, becomes the selected one.
    void SetText(const QString& text);
    // Replaces the items and keeps the shown text, with no entry selected.
    void ReplaceItems(const QStringList& items);

    // The list opens as wide as its longest entry, however narrow the box.
    void showPopup() override;

protected:
    // A closed box too narrow for its text shows the end of it: that is the part of a device
    // path that tells /dev/ttyUSB0 from /dev/ttyUSB1.
    void focusOutEvent(QFocusEvent* event) override;

private:
    void ShowTheEnd();
};

// An edit with its caption label placed just above it, left-aligned with it. The label is a
// sibling in the same parent, named after the edit with "Label" appended.
class TLabeledEdit : public QLineEdit {
    Q_OBJECT
public:
    TLabeledEdit(const QString& name, const QString& caption, QWidget* parent);

    QLabel* EditLabel() const { return label; }
    // Places the edit, and the label above it with a 3-pixel gap.
    void Place(int left, int top, int width, int height);

protected:
    // The label is enabled and disabled with its edit.
    void changeEvent(QEvent* event) override;

private:
    QLabel* label;
};

// A list of text lines, each row 13 pixels high and as wide as the widest line, so no line is
// ever cut short: a line wider than the list brings a horizontal scroll bar. All rows share one
// size, which keeps adding a line cheap however long the list grows.
class TListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);
    ~TListBox() override;

    static constexpr int kItemHeight = 13;
    int WidestLine() const { return widestLine; }

private:
    void MeasureRows(int first, int last);

    int widestLine = 0;
};
