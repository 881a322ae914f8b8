#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

// Two small control kinds that Qt lacks in the form the window uses.

// An editable drop-down whose ItemIndex reads -1 once the operator has typed into it, as a
// drop-down combo box of the designer's class library does: what is written to the device is
// the index of a list entry, and a typed text selects none, even when it happens to match one.
// Picking an entry from the list, pressing Enter on a text that matches an entry, or setting the
// index from code selects that entry again.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(QWidget* parent = nullptr);

    int ItemIndex() const { return typed ? -1 : currentIndex(); }
    // An index outside the list clears both the selection and the text.
    void SetItemIndex(int index);
    // Sets the shown text; the matching entry, if any, becomes the selected one.
    void SetText(const QString& text);
    // Replaces the items and keeps the shown text, with no entry selected.
    void ReplaceItems(const QStringList& items);

private:
    bool typed = false;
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
