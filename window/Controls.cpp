#include "Controls.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

// On Linux, Qt names an editable drop-down by the text it holds and leaves the name to a label
// in the same parent; the labels of the port, baud and parity boxes sit in the group frame
// instead. This interface is Qt's drop-down with the accessible name as its name and the text
// as its value, as Qt has it on other systems.
class TAccessibleComboBox : public QAccessibleWidget {
public:
    explicit TAccessibleComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Value ? Box()->currentText() : QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = Box()->view()->isVisible();
        state.editable = true;
        return state;
    }
    // The drop-down list, then the edit field.
    int childCount() const override { return 2; }
    QAccessibleInterface* child(int index) const override
    {
        if (index == 0)
            return QAccessible::queryAccessibleInterface(Box()->view());
        if (index == 1)
            return QAccessible::queryAccessibleInterface(Box()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (child && child->object() == Box()->view())
            return 0;
        if (child && child->object() == Box()->lineEdit())
            return 1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QAccessibleInterface* edit = child(1);
        return edit && edit->rect().contains(x, y) ? child(1) : nullptr;
    }
    // The box is the focus proxy of its edit field, which has the focus as far as a reader knows.
    QAccessibleInterface* focusChild() const override { return child(1); }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override
    {
        if (action != showMenuAction() && action != pressAction())
            return;
        if (Box()->view()->isVisible())
            Box()->hidePopup();
        else
            Box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    // Qt finds the label only among the box's siblings; the port, baud and parity labels sit
    // in the group frame beside it.
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override
    {
        auto found = QAccessibleWidget::relations(match);
        // Qt's Label relation: the other object is this one's label (AT-SPI's labelled-by).
        if (!(match & QAccessible::Label))
            return found;
        for (QLabel* label : Box()->window()->findChildren<QLabel*>())
            if (label->buddy() == Box() && label->parentWidget() != Box()->parentWidget())
                if (QAccessibleInterface* labelling = QAccessible::queryAccessibleInterface(label))
                    found.append({labelling, QAccessible::Label});
        return found;
    }

private:
    QComboBox* Box() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* AccessibleComboBox(const QString& className, QObject* object)
{
    if (className == QLatin1String("TComboBox") && object && object->isWidgetType())
        return new TAccessibleComboBox(static_cast<QComboBox*>(object));
    return nullptr;
}

} // namespace

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent)
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(AccessibleComboBox);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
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

// ~QListWidget clears the model, whose reset would reach the lambda above after this part of
// the object is gone.
TListBox::~TListBox() { disconnect(model(), nullptr, this, nullptr); }

void TListBox::MeasureRows(int first, int last)
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    for (int row = first; row <= last; ++row)
        widestLine = std::max(widestLine, itemDelegate()->sizeHint(option, model()->index(row, 0)).width());
}
