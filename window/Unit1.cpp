#include "Unit1.h"

#include <LineTiming.h>
#include <LineVocabulary.h>
#include <PortList.h>
#include <SendFrame.h>
#include <TextConv.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QThread>

#include <variant>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace movara;

namespace {

constexpr int kClientWidth = 573;
constexpr int kClientHeight = 522;
constexpr int kResponseTimeoutMs = 1000;
constexpr int kPortRefreshMs = 3000;

QPushButton* MakeButton(const char* name, const QString& caption, QWidget* parent, int left,
                        int top, int width, int height)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(left, top, width, height);
    return button;
}

QLabel* MakeLabel(const char* name, const QString& caption, QWidget* parent, int left, int top,
                  int width, int height)
{
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(left, top, width, height);
    return label;
}

TComboBox* MakeCombo(const char* name, QWidget* parent, int left, int top, int width, int height)
{
    auto* combo = new TComboBox(parent);
    combo->setObjectName(QLatin1String(name));
    combo->setGeometry(left, top, width, height);
    return combo;
}

template <std::size_t N>
QStringList ListOf(const std::array<const char*, N>& entries)
{
    QStringList list;
    for (const char* entry : entries)
        list << QLatin1String(entry);
    return list;
}

QGroupBox* MakeGroup(const char* name, const QString& caption, QWidget* parent, int left, int top,
                     int width, int height)
{
    auto* group = new QGroupBox(caption, parent);
    group->setObjectName(QLatin1String(name));
    group->setGeometry(left, top, width, height);
    return group;
}

QFrame* MakePanel(const char* name, QWidget* parent, int left, int top, int width, int height)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setGeometry(left, top, width, height);
    return panel;
}

// A control is named by its label or caption without the blanks that only space it out on
// screen: "  版本号  " is read as 版本号, " 校  验 " as 校验, while "Temp. cal." keeps the blank
// between its words.
QString AccessibleNameOf(const QString& caption)
{
    const QString text = caption.simplified();
    QString name;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool spacer = text[i] == QLatin1Char(' ') && text[i - 1].unicode() >= 0x80
                            && text[i + 1].unicode() >= 0x80;
        if (!spacer)
            name += text[i];
    }
    return name;
}

// A number beyond the frames' one address byte is refused, never sent as its low byte.
std::uint8_t AddressByte(const QString& text)
{
    const std::int32_t value = TextToInt(text.toStdString());
    if (!FitsAddressByte(value))
        throw ConversionError("'" + text.toStdString() + "' is not an address from 0 to 255");
    return static_cast<std::uint8_t>(value);
}

// A calibration beyond the register's 16 bits is refused, never sent as its low 16 bits.
void CheckCalibrationRange(const QString& text, long double value, char separator)
{
    if (CalibrationFits(value))
        return;
    const std::string low = FormatTenths(kLowestCalibrationTenths, separator);
    const std::string high = FormatTenths(kHighestCalibrationTenths, separator);
    throw ConversionError("'" + text.toStdString() + "' is not a calibration from " + low + " to "
                          + high);
}

} // namespace

QString ApplicationTitleFrom(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype stop = name.indexOf(QLatin1Char('.'));
    if (stop >= 0)
        name.truncate(stop);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

QString ErrorReportText(const QString& text)
{
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return text + QLatin1Char('.');
    return text;
}

TForm1::TForm1(TFormOptions formOptions, QWidget* parent)
    : QWidget(parent), options(std::move(formOptions))
{
    if (!options.PortLister)
        options.PortLister = [] { return ListSerialPorts(); };
    PortWatch = TPortWatch(options.PortDirectories.value_or(TPortWatch::SystemDirectories()));

    BuildDesign();

    Timer1.setInterval(kResponseTimeoutMs);
    // A coarse timer may fire 5 % early or late; the timeout is a promise to the operator.
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer2.setInterval(kPortRefreshMs);
    connect(&Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(&Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    connect(&Comm1, &TComm::ReceiveData, this, &TForm1::Comm1ReceiveData);
    connect(&Comm1, &TComm::PortLost, this, &TForm1::Comm1PortLost);
    connect(&Comm1, &TComm::OpenEnded, this, &TForm1::Comm1OpenEnded);

    connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(BitBtn6, &QPushButton::clicked, this, &TForm1::BitBtn6Click);
    connect(BitBtn7, &QPushButton::clicked, this, &TForm1::BitBtn7Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
    connect(BitBtn4, &QPushButton::clicked, this, &TForm1::BitBtn4Click);
    connect(BitBtn5, &QPushButton::clicked, this, &TForm1::BitBtn5Click);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::BuildDesign()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Movara Tool_V105"));
    // System menu and close button only; no minimise, no maximise, no sizing border.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);
    setWindowIcon(QIcon(QStringLiteral(":/movara-tool.png")));
    // 12 px rather than the designed 8 points (11 px): CJK glyphs stay legible and the label
    // widths of the layout are sized for them.
    QFont formFont = font();
    formFont.setPixelSize(12);
    setFont(formFont);

    // Panel1: the line settings. GroupBox4 comes first so that the controls inside its frame,
    // which are its siblings, lie above it.
    Panel1 = MakePanel("Panel1", this, 0, 0, 169, 501);
    GroupBox4 = MakeGroup("GroupBox4", tr("通讯设置"), Panel1, 14, 48, 141, 441);
    Label1 = MakeLabel("Label1", tr("串口号 "), GroupBox4, 16, 149, 39, 13);
    Label2 = MakeLabel("Label2", tr("波特率 "), GroupBox4, 16, 189, 39, 13);
    Label3 = MakeLabel("Label3", tr(" 校  验 "), GroupBox4, 16, 230, 36, 13);
    LabeledEdit6 = new TLabeledEdit(QStringLiteral("LabeledEdit6"), tr("     地址  "), Panel1);
    LabeledEdit6->Place(74, 84, 48, 21);
    LabeledEdit6->setText(QStringLiteral("1"));
    BitBtn7 = MakeButton("BitBtn7", tr("查地址 "), Panel1, 47, 116, 75, 25);
    ComboBox5 = MakeCombo("ComboBox5", Panel1, 75, 193, 60, 21);
    // The box is too narrow for a device path such as /dev/ttyUSB0; the tip shows it whole.
    connect(ComboBox5, &QComboBox::currentTextChanged, ComboBox5, &QWidget::setToolTip);
    ComboBox5->SetText(QStringLiteral("COM1"));
    ComboBox3 = MakeCombo("ComboBox3", Panel1, 75, 233, 60, 21);
    ComboBox3->addItems(ListOf(kBaudList));
    ComboBox3->SetItemIndex(3);
    ComboBox4 = MakeCombo("ComboBox4", Panel1, 75, 274, 60, 21);
    ComboBox4->addItems(ListOf(kParityList));
    ComboBox4->SetItemIndex(0);
    BitBtn1 = MakeButton("BitBtn1", tr("连接"), Panel1, 36, 342, 97, 33);
    BitBtn6 = MakeButton("BitBtn6", tr("断开"), Panel1, 36, 390, 97, 33);

    // Panel2: data, settings, debugging.
    Panel2 = MakePanel("Panel2", this, 169, 0, 404, 501);

    GroupBox1 = MakeGroup("GroupBox1", tr("数据"), Panel2, 15, 16, 383, 89);
    QFont valueFont = formFont;
    valueFont.setPixelSize(24);
    valueFont.setBold(true);
    QFont valueLabelFont = formFont;
    valueLabelFont.setPixelSize(13);
    LabeledEdit1 = new TLabeledEdit(QStringLiteral("LabeledEdit1"), tr("   温 度     "), GroupBox1);
    LabeledEdit2 = new TLabeledEdit(QStringLiteral("LabeledEdit2"), tr("   湿 度   "), GroupBox1);
    for (TLabeledEdit* value : {LabeledEdit1, LabeledEdit2}) {
        value->setReadOnly(true);
        value->setFont(valueFont);
        QPalette palette = value->palette();
        palette.setColor(QPalette::Text, QColor(0, 128, 0));
        value->setPalette(palette);
        value->EditLabel()->setFont(valueLabelFont);
    }
    LabeledEdit1->Place(40, 35, 65, 37);
    LabeledEdit2->Place(144, 35, 65, 37);
    BitBtn2 = MakeButton("BitBtn2", tr("读取"), GroupBox1, 294, 32, 75, 25);

    GroupBox2 = MakeGroup("GroupBox2", tr("设置", "the group of the device's settings"), Panel2, 15, 121, 383, 145);
    StaticText1 = MakeLabel("StaticText1", tr("波特率 "), GroupBox2, 120, 25, 43, 17);
    StaticText2 = MakeLabel("StaticText2", tr(" 校  验 "), GroupBox2, 213, 25, 40, 17);
    LabeledEdit3 = new TLabeledEdit(QStringLiteral("LabeledEdit3"), tr("      地址 "), GroupBox2);
    LabeledEdit3->Place(19, 42, 64, 21);
    ComboBox1 = MakeCombo("ComboBox1", GroupBox2, 111, 42, 64, 21);
    ComboBox1->addItems(ListOf(kBaudList));
    ComboBox1->SetItemIndex(3);
    ComboBox2 = MakeCombo("ComboBox2", GroupBox2, 203, 42, 64, 21);
    ComboBox2->addItems(ListOf(kParityList));
    ComboBox2->SetItemIndex(0);
    LabeledEdit4 = new TLabeledEdit(QStringLiteral("LabeledEdit4"), tr("温度校准  "), GroupBox2);
    LabeledEdit4->Place(19, 102, 64, 21);
    LabeledEdit5 = new TLabeledEdit(QStringLiteral("LabeledEdit5"), tr("湿度校准  "), GroupBox2);
    LabeledEdit5->Place(111, 102, 64, 21);
    LabeledEdit7 = new TLabeledEdit(QStringLiteral("LabeledEdit7"), tr("  版本号  "), GroupBox2);
    LabeledEdit7->Place(203, 102, 64, 21);
    LabeledEdit7->setReadOnly(true);
    BitBtn3 = MakeButton("BitBtn3", tr("读取"), GroupBox2, 294, 40, 75, 25);
    BitBtn4 = MakeButton("BitBtn4", tr("设置", "the button that writes the settings"), GroupBox2, 294, 89, 75, 25);

    GroupBox3 = MakeGroup("GroupBox3", tr("调试"), Panel2, 15, 280, 383, 210);
    ListBox1 = new TListBox(GroupBox3);
    ListBox1->setObjectName(QStringLiteral("ListBox1"));
    ListBox1->setGeometry(16, 24, 349, 137);
    Button1 = MakeButton("Button1", tr("复制"), GroupBox3, 108, 171, 105, 25);
    BitBtn5 = MakeButton("BitBtn5", tr("清除"), GroupBox3, 253, 171, 105, 25);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setGeometry(0, 501, 573, 21);
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setAutoFillBackground(true);
    QPalette barPalette = StatusBar1->palette();
    barPalette.setColor(QPalette::Window, QColor(56, 89, 222)); // 14571832, stored as BGR
    StatusBar1->setPalette(barPalette);
    constexpr std::array<int, 6> kPanelWidths{60, 60, 40, 60, 60, 140};
    const std::array<QString, 6> panelTexts{tr("端口状态："), QString(),
                                            tr("模式："), QString(),
                                            tr("通讯状态："), QString()};
    for (std::size_t i = 0; i < StatusPanels.size(); ++i) {
        auto* panel = new QLabel(panelTexts[i], StatusBar1);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panel->setTextFormat(Qt::PlainText);
        panel->setFixedWidth(kPanelWidths[i]);
        StatusBar1->addWidget(panel);
        StatusPanels[i] = panel;
    }

    NameControlsForScreenReaders();

    const QList<QWidget*> tabOrder{BitBtn1,      LabeledEdit6, ComboBox3,    ComboBox4,
                                   ComboBox5,    BitBtn6,      BitBtn7,      BitBtn2,
                                   LabeledEdit1, LabeledEdit2, BitBtn3,      BitBtn4,
                                   LabeledEdit3, LabeledEdit4, LabeledEdit5, ComboBox1,
                                   ComboBox2,    LabeledEdit7, ListBox1,     BitBtn5,
                                   Button1};
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    BitBtn1->setFocus();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TForm1::NameControlsForScreenReaders()
{
    // The labels of the drop-downs sit apart from them: in the group frame, or above them.
    Label1->setBuddy(ComboBox5);
    Label2->setBuddy(ComboBox3);
    Label3->setBuddy(ComboBox4);
    StaticText1->setBuddy(ComboBox1);
    StaticText2->setBuddy(ComboBox2);

    auto name = [](QWidget* control, const QString& caption) {
        const QString text = AccessibleNameOf(caption);
        control->setAccessibleName(text);
        // An editable box is edited in its inner field, which a screen reader also reads.
        if (auto* box = qobject_cast<QComboBox*>(control))
            box->lineEdit()->setAccessibleName(text);
    };
    for (QLabel* label : findChildren<QLabel*>())
        if (label->buddy())
            name(label->buddy(), label->text());
    for (QPushButton* button : findChildren<QPushButton*>())
        name(button, button->text());
    name(ListBox1, GroupBox3->title());
}

void TForm1::SetStatusPanel(int index, const QString& text)
{
    StatusPanels.at(static_cast<std::size_t>(index))->setText(text);
    emit StatusPanelChanged(index, text);
}

QString TForm1::StatusPanel(int index) const
{
    return StatusPanels.at(static_cast<std::size_t>(index))->text();
}

void TForm1::ApplyPhase(TPhase phase)
{
    const bool connected = phase == phConnected;
    BitBtn1->setEnabled(!connected);
    BitBtn6->setEnabled(connected);
    BitBtn7->setEnabled(connected);
    BitBtn2->setEnabled(connected);
    BitBtn3->setEnabled(connected);
    BitBtn4->setEnabled(false);
    BitBtn5->setEnabled(connected);
    Button1->setEnabled(connected);
    ComboBox5->setEnabled(!connected);
    ComboBox3->setEnabled(!connected);
    ComboBox4->setEnabled(!connected);
    LabeledEdit7->setEnabled(!connected);
}

// ---- Start-up and the port list ----

void TForm1::FormCreate()
{
    // The ports are listed now in any case; the first look notes how their directories are.
    PortWatch.MayHaveChanged();
    try {
        PortList = options.PortLister();
    } catch (const std::exception& error) {
        // The design states stay: every control enabled, the port box as designed.
        ReportError(error);
        return;
    }
    FillPortBox();
    ApplyPhase(phStartUp);
    // USB adapters are often plugged in after the tool starts.
    Timer2.start();
}

void TForm1::FillPortBox()
{
    ComboBox5->ReplaceItems(PortList);
    if (!PortList.isEmpty())
        ComboBox5->SetItemIndex(static_cast<int>(PortList.size()) - 1);
}

void TForm1::Timer2Timer()
{
    if (Comm1.IsOpen()) {
        Timer2.stop();
        return;
    }
    // Listing the ports costs some 20 ms of CPU; a window left open all day mostly finds the
    // same list, so it lists only after a port directory changed.
    if (!PortWatch.MayHaveChanged())
        return;
    QStringList names;
    try {
        names = options.PortLister();
    } catch (const std::exception&) {
        // Reported once at start-up; a box every three seconds would help nobody.
        return;
    }
    if (names == PortList)
        return;
    // Refilling keeps what the operator typed or picked, unless ports came or went: then the
    // newest one is offered, as at start-up.
    const bool countChanged = names.size() != PortList.size();
    PortList = names;
    ComboBox5->ReplaceItems(PortList);
    if (countChanged && !PortList.isEmpty())
        ComboBox5->SetItemIndex(static_cast<int>(PortList.size()) - 1);
}

// ---- Connect and disconnect ----

QString TForm1::OpenFailureLine(const QString& reason) const
{
    // A serial server's failure names the server, as the reason alone does not.
    if (Comm1.IsNetworkPort())
        return tr("无法打开 %1：%2").arg(Comm1.CommName(), reason);
#ifdef Q_OS_UNIX
    // Refused by the device's permissions: name the group that owns it, which the user can join.
    const QByteArray path = QFile::encodeName(Comm1.CommName());
    if (::faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES) {
        struct stat node {};
        if (::stat(path.constData(), &node) == 0)
            if (const struct group* owner = ::getgrgid(node.st_gid))
                return tr("%1：请将用户加入 %2 组").arg(reason, QString::fromLocal8Bit(owner->gr_name));
    }
#endif
    return reason;
}

void TForm1::BitBtn1Click()
{
    Comm1.SetCommName(ComboBox5->currentText());
    std::int32_t baud = 0;
    try {
        baud = TextToInt(ComboBox3->currentText().toStdString());
    } catch (const std::exception& error) {
        ReportError(error);
        return;
    }
    Comm1.SetBaudRate(baud);
    if (const auto row = TimingForBaud(baud)) {
        SpeedClass = row->SpeedClass;
        Comm1.SetReadIntervalTimeout(row->ReadIntervalTimeout);
    }
    // The entry's own name says which parity: "O 8 1" odd, "E 8 1" even.
    if (const auto parity = ParityOfIndex(ComboBox4->ItemIndex())) {
        Comm1.SetByteSize(8);
        Comm1.SetStopBits(TStopBits::One);
        Comm1.SetParity(*parity);
    }
    // A device opens at once and ends the connect here; a serial server's name lookup and
    // connect go on while the window keeps running, "连接" held until they end.
    Comm1.BeginOpen();
    if (Comm1.IsOpening()) {
        BitBtn1->setEnabled(false);
        SetStatusPanel(1, tr("连接中..."));
    }
}

void TForm1::Comm1OpenEnded(bool opened, const QString& reason)
{
    if (opened) {
        SetStatusPanel(1, tr("打开"));
        ApplyPhase(phConnected);
        Connected = true;
        Timer2.stop();
    } else {
        BitBtn1->setEnabled(true);
        // The box guesses; the log keeps the system's reason, shown behind the box.
        if (!reason.isEmpty())
            ListBox1->addItem(OpenFailureLine(reason));
        ShowPlainBox(tr("打开端口错误,可能已被打开"));
        SetStatusPanel(1, tr("关闭"));
        Connected = false;
    }
}

void TForm1::BitBtn6Click()
{
    try {
        Comm1.Close();
        Timer1.stop();
        SetStatusPanel(1, tr("关闭"));
        ApplyPhase(phDisconnected);
        Connected = false;
        Timer2.start();
    } catch (const std::exception&) {
        ShowPlainBox(tr("关闭端口错误"));
        SetStatusPanel(1, QStringLiteral("error"));
    }
}

// The port went away under us (adapter unplugged, far end closed): show it as lost and let the
// operator connect again, instead of showing "打开" while nothing passes. A pending response
// timeout runs out as usual, so the unanswered command ends in "接收超时".
void TForm1::Comm1PortLost()
{
    Comm1.Close();
    SetStatusPanel(1, QStringLiteral("error"));
    ApplyPhase(phDisconnected);
    Connected = false;
    Timer2.start();
}

// ---- The four commands ----

void TForm1::EnableTimer1()
{
    if (!Timer1.isActive())
        Timer1.start();
}

void TForm1::SetTimer1Interval(int ms)
{
    // QTimer restarts a running timer on any setInterval; only a new value may do that.
    if (Timer1.interval() != ms)
        Timer1.setInterval(ms);
}

void TForm1::Pause(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

void TForm1::BitBtn7Click()
{
    SetStatusPanel(5, tr("读取中..."));
    PendingCommand = cmFindAddress;
    const std::size_t length = BuildFindAddress(TxFrame);
    EnableTimer1();
    SendFrame(Comm1, Assembly, TxFrame.data(), length);
    Pause(100);
    AddTxLine(TxFrame.data(), length);
    SetTimer1Interval(kResponseTimeoutMs);
    EnableTimer1();
}

bool TForm1::SendAddressedRead(movara::PendingCommand command,
                               std::size_t (*build)(FrameBuffer&, std::uint8_t))
{
    SetStatusPanel(5, tr("读取中..."));
    PendingCommand = command;
    try {
        ExpectedAddress = AddressByte(LabeledEdit6->text());
    } catch (const std::exception& error) {
        ReportError(error);
        return false;
    }
    const std::size_t length = build(TxFrame, ExpectedAddress);
    EnableTimer1();
    SendFrame(Comm1, Assembly, TxFrame.data(), length);
    Pause(100);
    AddTxLine(TxFrame.data(), length);
    SelectLastLine();
    SetTimer1Interval(kResponseTimeoutMs);
    EnableTimer1();
    return true;
}

void TForm1::BitBtn2Click()
{
    SendAddressedRead(cmReadData, BuildReadData);
}

void TForm1::BitBtn3Click()
{
    // "设置" becomes possible once a settings read has gone out, answered or not.
    if (SendAddressedRead(cmReadSettings, BuildReadSettings))
        BitBtn4->setEnabled(true);
}

void TForm1::BitBtn4Click()
{
    SetStatusPanel(5, tr("设置中..."));
    DeviceSettings settings;
    try {
        ExpectedAddress = AddressByte(LabeledEdit6->text());
        settings.address = AddressByte(LabeledEdit3->text());
        settings.baudIndex = ComboBox1->ItemIndex();
        settings.parityIndex = ComboBox2->ItemIndex();
        // Both texts become numbers before either is scaled, so a text that is no number is
        // reported before a number too large to scale.
        const char separator = DecimalSeparator();
        const long double temperature = TextToFloat(LabeledEdit4->text().toStdString(), separator);
        const long double humidity = TextToFloat(LabeledEdit5->text().toStdString(), separator);
        settings.temperatureCalibration = CalibrationTenths(temperature);
        settings.humidityCalibration = CalibrationTenths(humidity);
        CheckCalibrationRange(LabeledEdit4->text(), temperature, separator);
        CheckCalibrationRange(LabeledEdit5->text(), humidity, separator);
    } catch (const std::exception& error) {
        ReportError(error);
        return;
    }
    SentBaudIndex = settings.baudIndex;
    const std::size_t length = BuildWriteSettings(TxFrame, ExpectedAddress, settings);
    EnableTimer1();
    SendFrame(Comm1, Assembly, TxFrame.data(), length);
    Pause(30);
    AddTxLine(TxFrame.data(), length);
    SelectLastLine();
    SetTimer1Interval(kResponseTimeoutMs);
    EnableTimer1();
}

void TForm1::Timer1Timer()
{
    Timer1.stop();
    SetStatusPanel(5, tr("接收超时"));
}

// ---- Replies ----

void TForm1::Comm1ReceiveData(const QByteArray& chunk)
{
    Pause(SettlePauseMs(SpeedClass));
    const bool valid = Assembly.AcceptChunk(reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                                            static_cast<std::uint16_t>(chunk.size()));
    const std::uint8_t* frame = Assembly.Frame().data();
    const int length = Assembly.Length();
    const std::size_t count = static_cast<std::size_t>(length);

    switch (Classify(frame, length, valid, ExpectedAddress)) {
    case rkException:
        AddRxLine(frame, count);
        SelectLastLine();
        Timer1.stop();
        SetStatusPanel(5, tr("错误"));
        break;
    case rkWriteAck: {
        Timer1.stop();
        AddRxLine(frame, count);
        SelectLastLine();
        SetStatusPanel(5, tr("操作成功"));
        // The device now answers at the new address, and at the new rate when the index sent
        // named one; FF FF (a typed rate) leaves the device's rate alone, so the port keeps its own.
        LabeledEdit6->setText(LabeledEdit3->text());
        if (SentBaudIndex >= 0 && SentBaudIndex < static_cast<int>(kBaudList.size())) {
            const char* rate = kBaudList[static_cast<std::size_t>(SentBaudIndex)];
            Comm1.SetBaudRate(TextToInt(rate));
            ComboBox3->SetText(QLatin1String(rate));
        }
        break;
    }
    case rkReadReply: {
        Timer1.stop();
        AddRxLine(frame, count);
        SelectLastLine();
        const auto decoded = DecodeReadReply(frame, length, PendingCommand);
        if (!decoded)
            break;
        SetStatusPanel(5, tr("正常"));
        const char separator = DecimalSeparator();
        auto text = [](const std::string& s) { return QString::fromStdString(s); };
        if (const auto* found = std::get_if<FoundAddress>(&*decoded)) {
            LabeledEdit6->setText(text(FormatAddress(found->address)));
        } else if (const auto* reading = std::get_if<MeasurementReading>(&*decoded)) {
            LabeledEdit1->setText(text(FormatTenths(reading->temperature, separator)));
            LabeledEdit2->setText(text(FormatTenths(reading->humidity, separator)));
        } else if (const auto* settings = std::get_if<DeviceSettings>(&*decoded)) {
            LabeledEdit3->setText(text(FormatAddress(static_cast<std::uint32_t>(settings->address))));
            ComboBox1->SetItemIndex(settings->baudIndex);
            ComboBox2->SetItemIndex(settings->parityIndex);
            LabeledEdit4->setText(text(FormatTenths(settings->temperatureCalibration, separator)));
            LabeledEdit5->setText(text(FormatTenths(settings->humidityCalibration, separator)));
            LabeledEdit7->setText(text(FormatVersion(settings->version)));
        }
        break;
    }
    case rkNone:
        break;
    }
}

// ---- Traffic log ----

void TForm1::AddTxLine(const std::uint8_t* bytes, std::size_t count)
{
    ListBox1->addItem(QStringLiteral("TX:") + QString::fromStdString(HexGroups(bytes, count)));
}

void TForm1::AddRxLine(const std::uint8_t* bytes, std::size_t count)
{
    ListBox1->addItem(QStringLiteral("RX:") + QString::fromStdString(HexGroups(bytes, count)));
}

void TForm1::SelectLastLine()
{
    ListBox1->setCurrentRow(ListBox1->count() - 1);
    ListBox1->scrollToItem(ListBox1->currentItem());
}

void TForm1::BitBtn5Click()
{
    ListBox1->clear();
}

void TForm1::Button1Click()
{
    QString text;
    for (int i = 0; i < ListBox1->count(); ++i)
        text += ListBox1->item(i)->text() + QStringLiteral("\r\n");
    QGuiApplication::clipboard()->setText(text);
}

// ---- Failure reporting ----

char TForm1::DecimalSeparator() const
{
    const QString point = QLocale::system().decimalPoint();
    const QChar first = point.isEmpty() ? QLatin1Char('.') : point.front();
    // The conversions work on single bytes; a separator outside ASCII falls back to ".".
    return first.unicode() < 0x80 ? static_cast<char>(first.unicode()) : '.';
}

QString TForm1::ApplicationTitle() const
{
    return ApplicationTitleFrom(QCoreApplication::applicationFilePath());
}

void TForm1::ReportError(const std::exception& error)
{
    const QString text = ErrorReportText(QString::fromUtf8(error.what()));
    if (options.Messages.ShowError) {
        options.Messages.ShowError(ApplicationTitle(), text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), text, QMessageBox::Ok, this);
    box.exec();
}

void TForm1::ShowPlainBox(const QString& text)
{
    if (options.Messages.ShowMessage) {
        options.Messages.ShowMessage(ApplicationTitle(), text);
        return;
    }
    // No parent: Qt centres a parentless box on the screen.
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok);
    box.exec();
}
