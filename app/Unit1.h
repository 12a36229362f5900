// The main window: the inputs of an update run, Start and Exit, the progress
// bar and the console pane.
//
// Created once by the program entry on the UI thread; lives until the
// program ends. Every handler runs on the UI thread inside RunGuarded, so a
// failure shows the standard error box and the window goes on. Other threads
// reach the window only through orb::ui::Synchronize.
#pragma once

#include "app/ConsoleText.h"
#include "platform/Component.h"
#include "platform/Exception.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class TComm;
class TIdTrivialFTPServer;
class UpdateThread;
struct TPeerInfo;

namespace orb::update {
class TRunLog;
class TTransferLedger;
}  // namespace orb::update

// Where FormCreate takes its lists and caption from; tests pass their own.
struct TStartupSources {
    std::function<std::vector<std::string>()> serialPorts;
    std::function<std::vector<std::string>()> localAddresses;
    std::function<std::string()> caption;
    int tftpPort = 69;  // tests serve on a free port of their own

    static TStartupSources System();
};

class TForm1 : public QDialog {
public:
    explicit TForm1(TStartupSources sources = TStartupSources::System());
    ~TForm1() override;

    QComboBox* ComboBox1;
    QLabel* Label1;
    QPushButton* Button1;
    QProgressBar* ProgressBar1;
    TComm* Comm1 = nullptr;
    QPlainTextEdit* Memo1;
    QLabel* Label3;
    QLineEdit* Edit2;
    TIdTrivialFTPServer* IdTrivialFTPServer1 = nullptr;
    QComboBox* ComboBox2;
    QLabel* Label5;
    QLineEdit* Edit1;
    QLabel* Label2;
    QCheckBox* CheckBox1;
    QPushButton* Button2;

    // The worker that Start created last; nothing reads it.
    UpdateThread* LatestUpdate = nullptr;

    void FormCreate(QObject* Sender);
    void Comm1RxChar(orb::TComponent* Sender, std::uint32_t Count);
    void Button1Click(QObject* Sender);
    void CheckBox1Click(QObject* Sender);
    void Button2Click(QObject* Sender);

    // Enables or disables Start, Exit, both lists and both edit boxes, in
    // that order.
    void EnableInputs(bool enabled);

    // Everything the console pane holds, including what arrived while it
    // was hidden and is not in the pane yet.
    QString ConsoleTranscript() const;
    qsizetype ConsoleTranscriptLength() const;
    // Empties the console pane and what waits for it, as Start does.
    void ClearConsole();

    // What the device fetched during the latest run, and that run's log;
    // made by Start, fed on the UI thread by the TFTP server's hooks and the
    // console, read by the run's worker.
    std::shared_ptr<orb::update::TTransferLedger> RunTransfers() const { return runTransfers_; }
    std::shared_ptr<orb::update::TRunLog> RunLog() const { return runLog_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildLayout();
    void CentreOnDesktop();
    void SetOuterHeight(int height);
    void AppendToPane(const QString& text);
    void MoveHiddenConsoleToPane();
    void ShowWholePortNames();
    void NoteReadRequest(const std::string& fileName, const TPeerInfo& peer);

    void closeEvent(QCloseEvent* event) override;

    TStartupSources sources_;
    TConsoleText consoleText_;
    // Console text received while the pane is hidden. Qt's text store gets
    // slower per line as it grows, so a hidden pane is not fed chunk by
    // chunk; it is filled when shown, in slices, so that the UI thread
    // (which also answers TFTP requests) never stalls for long.
    // Characters before `hiddenMoved_` are in the pane already.
    std::string hiddenConsole_;
    std::size_t hiddenMoved_ = 0;
    std::shared_ptr<orb::update::TTransferLedger> runTransfers_;
    std::shared_ptr<orb::update::TRunLog> runLog_;
    // Owner of the non-visual components; released first in the destructor,
    // while every control they may call back into still exists.
    std::unique_ptr<orb::TComponent> components_;
};

// The main window, from the start of its creation to the end of the program.
extern TForm1* Form1;

// The error text when the TFTP server may not bind its low `port`: what the
// system said, and the fix (orb::LowPortFix).
std::string LowPortRefusedText(int port, const std::string& systemText, const std::string& fix);
