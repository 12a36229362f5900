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
#include "station/StationSession.h"

#include <QDialog>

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
class TRunRecords;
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

// The window draws what its station session (station/StationSession.h)
// tells it; the session runs the updates beneath it.
class TForm1 : public QDialog, public orb::station::TSessionScreen {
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
    std::shared_ptr<orb::station::TRunRecords> RunRecords() const;
    std::shared_ptr<orb::update::TTransferLedger> RunTransfers() const;

    // What the session draws (UI thread).
    void ShowCaption(const std::string& text) override;
    void ShowProgress(int position) override;
    void PaneAppend(std::string_view text) override;
    void PaneNote(const std::string& lines) override;
    void PaneClear() override;
    std::string PaneText() override;
    bool PaneShown() override;
    bool PaneFits(std::string_view line) override;
    void PaneLater(int afterMs) override;
    void ShowBox(const std::string& text, const std::string& caption, bool stopIcon) override;
    bool Ask(const std::string& question, const std::string& caption) override;
    void CloseLater() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildLayout();
    void CentreOnDesktop();
    void SetOuterHeight(int height);
    void ShowWholePortNames();
    std::unique_ptr<QSettings> Settings() const;

    void closeEvent(QCloseEvent* event) override;

    TStartupSources sources_;
    // The runs beneath the window; released first in the destructor.
    std::unique_ptr<orb::station::TStationSession> session_;
    // Owner of the non-visual components; released first in the destructor,
    // while every control they may call back into still exists.
    std::unique_ptr<orb::TComponent> components_;
};

// The main window, from the start of its creation to the end of the program.
extern TForm1* Form1;

