// The main window: the inputs of an update run, Start and Exit, the progress
// bar and the console pane.
//
// Created once by the program entry on the UI thread; lives until the
// program ends. Every handler runs on the UI thread inside RunGuarded, so a
// failure shows the standard error box and the window goes on. Other threads
// reach the window only through orb::ui::Synchronize.
#pragma once

#include "platform/Component.h"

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

// Where FormCreate takes its lists and caption from; tests pass their own.
struct TStartupSources {
    std::function<std::vector<std::string>()> serialPorts;
    std::function<std::vector<std::string>()> localAddresses;
    std::function<std::string()> caption;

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

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildLayout();
    void CentreOnDesktop();
    void SetOuterHeight(int height);

    TStartupSources sources_;
    // Owner of the non-visual components; released first in the destructor,
    // while every control they may call back into still exists.
    std::unique_ptr<orb::TComponent> components_;
};

// The main window, from the start of its creation to the end of the program.
extern TForm1* Form1;
