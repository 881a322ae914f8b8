#pragma once

#include "Controls.h"

#include <Frames.h>
#include <Interpretation.h>
#include <ReplyAssembly.h>
#include <PortWatch.h>
#include <TComm.h>

#include <QByteArray>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QStatusBar;

// Where the window's message boxes go. Left empty, each shows a real modal box; tests put
// recorders here to see what would be shown.
struct TMessageSink {
    // The application's standard error report: error icon, the caption and the text as given.
    std::function<void(const QString& caption, const QString& text)> ShowError;
    // The tool's own plain box: no icon, one OK button, centred on the screen.
    std::function<void(const QString& caption, const QString& text)> ShowMessage;
};

// What the window needs from outside besides the serial port. Empty members take the real thing.
struct TFormOptions {
    TMessageSink Messages;
    // Source of the port list; the system's list when empty.
    std::function<QStringList()> PortLister;
    // Where ports appear as directory entries: the refresh while no port is open lists the
    // ports again only after one of these changed. Unset: the system's (/dev). An empty list
    // gives no way to tell, so every refresh lists the ports.
    std::optional<QStringList> PortDirectories;
};

// The caption of every message box: the executable's file name without its directory, cut at
// its first full stop, every character after the first in lower case.
QString ApplicationTitleFrom(const QString& executablePath);
// The standard error report appends a full stop when the text is not empty and its last
// character sorts after "." (so "... value" gets one, "...'" or "...." does not).
QString ErrorReportText(const QString& text);

// The tool's one window: layout, the serial line, the four commands and the traffic log.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(TFormOptions options = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // Panels 0 to 5 of the status bar.
    void SetStatusPanel(int index, const QString& text);
    QString StatusPanel(int index) const;

    enum TPhase { phStartUp, phConnected, phDisconnected };
    void ApplyPhase(TPhase phase);

    // Handlers, named by component and event.
    void FormCreate();
    void BitBtn1Click(); // connect
    void BitBtn6Click(); // disconnect
    void BitBtn7Click(); // find address
    void BitBtn2Click(); // read data
    void BitBtn3Click(); // read settings
    void BitBtn4Click(); // write settings
    void Timer1Timer();
    void Timer2Timer();
    void Comm1ReceiveData(const QByteArray& chunk);
    void BitBtn5Click(); // clear the log
    void Button1Click(); // copy the log
    void Comm1PortLost();
    // The end of the open that "连接" began: the rest of the connect.
    void Comm1OpenEnded(bool opened, const QString& reason);

    // Controls of the design.
    QFrame* Panel1;
    QGroupBox* GroupBox4;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    TLabeledEdit* LabeledEdit6;
    QPushButton* BitBtn7;
    TComboBox* ComboBox5;
    TComboBox* ComboBox3;
    TComboBox* ComboBox4;
    QPushButton* BitBtn1;
    QPushButton* BitBtn6;
    QFrame* Panel2;
    QGroupBox* GroupBox1;
    TLabeledEdit* LabeledEdit1;
    TLabeledEdit* LabeledEdit2;
    QPushButton* BitBtn2;
    QGroupBox* GroupBox2;
    QLabel* StaticText1;
    QLabel* StaticText2;
    TLabeledEdit* LabeledEdit3;
    TComboBox* ComboBox1;
    TComboBox* ComboBox2;
    TLabeledEdit* LabeledEdit4;
    TLabeledEdit* LabeledEdit5;
    TLabeledEdit* LabeledEdit7;
    QPushButton* BitBtn3;
    QPushButton* BitBtn4;
    QGroupBox* GroupBox3;
    TListBox* ListBox1;
    QPushButton* Button1;
    QPushButton* BitBtn5;
    QStatusBar* StatusBar1;
    std::array<QLabel*, 6> StatusPanels{};

    // Components.
    movara::TComm Comm1;
    QTimer Timer1; // response timer
    QTimer Timer2; // port-list refresh while no port is open
    movara::TPortWatch PortWatch; // tells the refresh whether there is anything to list

    // Run-time state.
    movara::FrameBuffer TxFrame{};
    movara::ReplyAssembly Assembly;
    movara::PendingCommand PendingCommand = movara::cmNone;
    std::uint8_t ExpectedAddress = 0;
    int SpeedClass = 0;
    bool Connected = false;
    // The baud index of the last write sent: what the device takes when it acknowledges.
    int SentBaudIndex = -1;
    QStringList PortList;

signals:
    void StatusPanelChanged(int index, const QString& text);

private:
    void BuildDesign();
    void NameControlsForScreenReaders();
    void FillPortBox();
    // The debugging-list line for a failed open: the system's reason, and for a permission
    // refusal the group to join.
    QString OpenFailureLine(const QString& reason) const;
    // Enabling a running timer leaves its deadline alone, and so does setting the interval it
    // already has: a command sent while an earlier one is unanswered keeps the earlier deadline.
    void EnableTimer1();
    void SetTimer1Interval(int ms);
    // Read data and read settings: the same steps with their own command and request. False
    // when the address text does not convert (already reported).
    bool SendAddressedRead(movara::PendingCommand command,
                           std::size_t (*build)(movara::FrameBuffer&, std::uint8_t));
    void AddTxLine(const std::uint8_t* bytes, std::size_t count);
    void AddRxLine(const std::uint8_t* bytes, std::size_t count);
    void SelectLastLine();
    // Pauses hold the window's thread, so chunks that arrive meanwhile wait in the event queue.
    static void Pause(int ms);
    char DecimalSeparator() const;
    void ReportError(const std::exception& error);
    void ShowPlainBox(const QString& text);
    QString ApplicationTitle() const;

    TFormOptions options;
};
