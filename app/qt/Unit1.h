// The main window: the inputs of an update run, Start and Exit, the progress
// bar and the console pane.
//
// Created once by the program entry on the UI thread; lives until the
// program ends. Every handler runs on the UI thread inside RunGuarded, so a
// failure shows the standard error box and the window goes on. Other threads
// reach the window only through orb::ui::Synchronize: a run's worker through
// the window's tie (station/ScreenTie.h).
#pragma once

#include "platform/Component.h"
#include "platform/Exception.h"
#include "station/ConsoleIntake.h"
#include "station/RunScreen.h"
#include "station/ServingRule.h"

#include <QDialog>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSettings;

class TComm;
class TIdTrivialFTPServer;

namespace orb::update {
class TTransferLedger;
}  // namespace orb::update

namespace orb::station {
class TLogWriter;
class TRunRecords;
class TScreenTie;
}  // namespace orb::station

// Where FormCreate takes its lists and caption from; tests pass their own.
struct TStartupSources {
    std::function<std::vector<std::string>()> serialPorts;
    std::function<std::vector<std::string>()> localAddresses;
    std::function<std::string()> caption;
    int tftpPort = 69;  // tests serve on a free port of their own
    // Where the last inputs are kept: empty for the user's own settings
    // (Qt's, "Orbeline"/"Update Tool"); tests give a file of their own.
    std::string settingsFile;

    static TStartupSources System();
};

// The window is also the screen of its runs (station/RunScreen.h): the
// run's worker reaches it only through that, on the UI thread.
class TForm1 : public QDialog, public orb::station::TRunScreen {
public:
    explicit TForm1(TStartupSources sources = TStartupSources::System());
    ~TForm1() override;

    QComboBox* ComboBox1;                         // serial port name
    QLabel* Label1;                               // caption of the port list
    QPushButton* Button1;                         // Start
    QProgressBar* ProgressBar1;                   // progress of a run, 0 to 100
    TComm* Comm1 = nullptr;                       // the device's serial console
    QPlainTextEdit* Memo1;                        // the console pane: the transcript
    QLabel* Label3;                               // caption of the password box
    QLineEdit* Edit2;                             // device login password
    TIdTrivialFTPServer* IdTrivialFTPServer1 = nullptr;  // serves the images
    QComboBox* ComboBox2;                         // the PC's address given to the device
    QLabel* Label5;                               // caption of the address list
    QLineEdit* Edit1;                             // device login user name
    QLabel* Label2;                               // caption of the user name box
    QCheckBox* CheckBox1;                         // "Console Monitor": shows the pane
    QPushButton* Button2;                         // Exit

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
    // At the top of the pane, after Start has cleared it: where the TFTP
    // server finds the images, the folder whole, broken only between its
    // names where the pane is too narrow. Not part of the transcript.
    void ShowServedFrom();

    // The records of the latest run (what the device fetched, the log);
    // made by Start, fed on the UI thread by the TFTP server's hooks and the
    // console, read by the run's worker.
    std::shared_ptr<orb::station::TRunRecords> RunRecords() const { return records_; }
    std::shared_ptr<orb::update::TTransferLedger> RunTransfers() const;

    // The screen of a run (UI thread).
    std::string PortName() override;
    std::string UserName() override;
    std::string Password() override;
    std::string Address() override;
    std::string Transcript() override;
    bool SuccessSeen() override;
    void ImagesChecked(const std::string& lines) override;
    void Progress(int position) override;
    void RunEnded(const orb::update::TOutcome& outcome, const std::string& text) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildLayout();
    void CentreOnDesktop();
    void SetOuterHeight(int height);
    void AppendToPane(std::string_view text);
    // What came for the pane, appended in one piece a little later (the
    // backlog's rule).
    void ToPane(std::string_view text);
    void MoveHiddenConsoleToPane();
    void TellRefusal(const std::string& line);
    void ShowWholePortNames();
    std::unique_ptr<QSettings> Settings() const;

    void closeEvent(QCloseEvent* event) override;

    TStartupSources sources_;
    orb::station::TConsoleIntake intake_{orb::station::kWindowConsole};
    // Console text on its way into the pane (shown late when hidden).
    orb::station::TPaneBacklog backlog_;
    QString paneHeader_;  // the window's own lines at the top of the pane
    // The run's stop flag, and whether the window closes when the run ends.
    std::shared_ptr<std::atomic<bool>> runStop_;
    bool closeAfterRun_ = false;
    std::shared_ptr<orb::station::TLogWriter> logWriter_;
    std::shared_ptr<orb::station::TRunRecords> records_;
    // What the server hands out; a refusal goes to the pane and the run's log.
    orb::station::TServingRule servingRule_;
    // What the run's worker reaches the window and Comm1 through; cut first
    // in the destructor.
    std::shared_ptr<orb::station::TScreenTie> tie_;
    // Owner of the non-visual components; released first in the destructor,
    // while every control they may call back into still exists.
    std::unique_ptr<orb::TComponent> components_;
};

// The main window, from the start of its creation to the end of the program.
extern TForm1* Form1;

