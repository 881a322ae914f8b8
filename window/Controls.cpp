#include "Controls.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    // The lists are fixed; Enter on a typed text must not add it as an entry.
    setInsertPolicy(QComboBox::NoInsert);
    // Qt's default completer is case-insensitive and completes on a prefix: "COM1" became
    // "COM10" and "n 8 1" became "N 8 1". Without it, Qt matches a left box case-sensitively.
    setCompleter(nullptr);
}

int TComboBox::ItemIndex() const
{
    const QString text = currentText();
    const int index = currentIndex();
    if (index >= 0 && itemText(index) == text)
        return index;
    return findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void TComboBox::SetItemIndex(int index)
{
    if (index < 0 || index >= count()) {
        setCurrentIndex(-1);
        setEditText(QString());
    } else {
        setCurrentIndex(index);
        // Selecting the entry it already has must still replace a typed text.
        setEditText(itemText(index));
    }
    ShowTheEnd();
}

void TComboBox::SetText(const QString& text)
{
    const int index = findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        SetItemIndex(index);
    } else {
        setCurrentIndex(-1);
        setEditText(text);
    }
    ShowTheEnd();
}

void TComboBox::ReplaceItems(const QStringList& items)
{
    const QString text = currentText();
    clear();
    // Filling an empty box selects its first entry; the shown text must stay.
    addItems(items);
    setCurrentIndex(-1);
    setEditText(text);
    ShowTheEnd();
}

void TComboBox::showPopup()
{
    QAbstractItemView* list = view();
    int width = list->sizeHintForColumn(0) + 2 * list->frameWidth();
    if (count() > maxVisibleItems())
        width += list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    list->setMinimumWidth(width);
    QComboBox::showPopup();
}

void TComboBox::focusOutEvent(QFocusEvent* event)
{
    QComboBox::focusOutEvent(event);
    ShowTheEnd();
}

void TComboBox::ShowTheEnd()
{
    lineEdit()->setCursorPosition(static_cast<int>(lineEdit()->text().size()));
}

TLabeledEdit::TLabeledEdit(const QString& name, const QString& caption, QWidget* parent)
    : QLineEdit(parent), label(new QLabel(caption, parent))
{
    setObjectName(name);
    label->setObjectName(name + QStringLiteral("Label"));
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(this);
}

void TLabeledEdit::Place(int left, int top, int width, int height)
{
    setGeometry(left, top, width, height);
    const QSize hint = label->sizeHint();
    constexpr int kLabelSpacing = 3;
    label->setGeometry(left, top - hint.height() - kLabelSpacing, hint.width(), hint.height());
}

void TLabeledEdit::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        label->setEnabled(isEnabled());
    QLineEdit::changeEvent(event);
}

namespace {

// Every row gets the list's one row size: the fixed height and the widest line's width.
class TListRowDelegate : public QStyledItemDelegate {
public:
    explicit TListRowDelegate(TListBox* list) : QStyledItemDelegate(list), list(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int width = QStyledItemDelegate::sizeHint(option, index).width();
        return {std::max(width, list->WidestLine()), TListBox::kItemHeight};
    }

private:
    const TListBox* list;
};

} // namespace

TListBox::TListBox(QWidget* parent) : QListWidget(parent)
{
    setUniformItemSizes(true);
    setItemDelegate(new TListRowDelegate(this));
    setTextElideMode(Qt::ElideNone);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(model(), &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { MeasureRows(first, last); });
    // Clearing the list resets its model.
    connect(model(), &QAbstractItemModel::modelReset, this, [this] { widestLine = 0; });
}

void TListBox::MeasureRows(int first, int last)
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    for (int row = first; row <= last; ++row)
        widestLine = std::max(widestLine, itemDelegate()->sizeHint(option, model()->index(row, 0)).width());
}
