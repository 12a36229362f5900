#include "app/Unit2.h"

#include "app/Application.h"
#include "app/MessageBox.h"
#include "app/Unit1.h"
#include "app/UpdateServices.h"
#include "app/WindowDescription.h"
#include "serial/Comm.h"
#include "update/Preflight.h"
#include "update/RunLog.h"
#include "update/TransferLedger.h"
#include "update/UpdateProcedure.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

using orb::update::TOutcome;
using orb::update::TOutcomeKind;

std::mutex sleepMutex;
TUpdateSleep sleepHook;

void Wait(std::uint32_t milliseconds)
{
    TUpdateSleep sleep;
    {
        std::lock_guard lock(sleepMutex);
        sleep = sleepHook;
    }
    if (sleep)
        sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Runs `access` on the UI thread while the worker waits. Throws
// EWindowGone when the window no longer exists.
void OnWindow(const std::function<void(TForm1&)>& access)
{
    try {
        orb::ui::Synchronize([&] {
            if (!Form1)
                throw EWindowGone();
            access(*Form1);
        });
    } catch (const orb::ESynchronizeAborted&) {
        throw EWindowGone();
    }
}

// The window's serial port component, used on the worker thread.
class TWindowSerial : public orb::update::TSerialSide {
public:
    std::string Open(const std::string& name) override
    {
        WithComm([&](TComm& comm) { comm.SetDeviceName(name); });
        // Open stays quiet when the device cannot be opened; the reason is
        // the system's, kept by the component.
        bool opened = false;
        int error = 0;
        WithComm([&](TComm& comm) {
            comm.Open();
            opened = comm.Enabled();
            error = comm.LastOpenErrno();
        });
        if (!opened)
            return orb::update::PortOpenFailure(name, error, orb::update::FileGroupName(name));
        WithComm([](TComm& comm) {
            comm.SetRTSState(true);
            comm.SetDTRState(true);
        });
        return {};
    }

    void WriteLine(const std::string& bytes) override
    {
        std::int32_t written = -1;
        std::string port;
        WithComm([&](TComm& comm) {
            written = comm.Write(bytes.data(), std::uint32_t(bytes.size()));
            port = comm.DeviceName();
        });
        // At the device's rate a line goes out whole unless the port has
        // failed (a USB adapter pulled out); every later line would be lost
        // as well, so the run stops here and says why.
        if (written == std::int32_t(bytes.size()))
            return;
        if (!std::filesystem::exists(port))
            throw orb::Exception("Lost the serial port " + port +
                                 ": it is gone (was the adapter unplugged?). The run was stopped.");
        throw orb::Exception("Writing to the serial port " + port + " failed: " +
                             std::to_string(std::max(written, 0)) + " of " + std::to_string(bytes.size()) +
                             " bytes of a command line went out. The run was stopped.");
    }

    std::int32_t OutputQueued() override
    {
        std::int32_t queued = -1;
        WithComm([&](TComm& comm) { queued = comm.OutQueCount(); });
        return queued;
    }

    void Close() override
    {
        WithComm([](TComm& comm) { comm.Close(); });
    }
};

// The window's controls, each read and set on the UI thread.
class TWindowFrontEnd : public orb::update::TFrontEnd {
public:
    std::string PortName() override { return ReadText(&TForm1::ComboBox1); }
    std::string UserName() override { return ReadText(&TForm1::Edit1); }
    std::string Password() override { return ReadText(&TForm1::Edit2); }
    std::string Address() override { return ReadText(&TForm1::ComboBox2); }

    std::string Transcript() override
    {
        std::string transcript;
        OnWindow([&](TForm1& form) { transcript = form.ConsoleTranscript().toLatin1().toStdString(); });
        return transcript;
    }

    void StepBegun(int, const std::string&) override {}

    void Progress(int position) override
    {
        OnWindow([&](TForm1& form) { form.ProgressBar1->setValue(position); });
    }

    explicit TWindowFrontEnd(std::shared_ptr<orb::update::TRunLog> log) : log_(std::move(log)) {}

    void Outcome(const TOutcome& outcome) override
    {
        std::string text = outcome.text;
        if (!outcome.detail.empty())
            text += "\n" + outcome.detail;
        if (log_ && !log_->Path().empty())
            text += "\nLog: " + log_->Path() + (log_->Writing() ? "" : " (incomplete)");
        OnWindow([&](TForm1&) {
            switch (outcome.kind) {
            case TOutcomeKind::okComplete:
                ShowMessageBox(text, orb::window::kCompleteCaption, TMessageIcon::miInformation);
                break;
            case TOutcomeKind::okFailed:
                ShowMessageBox(text, orb::window::kFailedCaption, TMessageIcon::miStop);
                break;
            case TOutcomeKind::okError:
            case TOutcomeKind::okStopped:
                ShowMessageBox(text, ApplicationTitle(), TMessageIcon::miStop);
                break;
            }
        });
        OnWindow([](TForm1& form) { form.EnableInputs(true); });
    }

private:
    std::shared_ptr<orb::update::TRunLog> log_;

    static std::string ReadText(QLineEdit* TForm1::*edit)
    {
        std::string text;
        OnWindow([&](TForm1& form) { text = (form.*edit)->text().toLatin1().toStdString(); });
        return text;
    }

    static std::string ReadText(QComboBox* TForm1::*list)
    {
        std::string text;
        OnWindow([&](TForm1& form) { text = (form.*list)->currentText().toLatin1().toStdString(); });
        return text;
    }
};

}  // namespace

UpdateThread::UpdateThread(bool CreateSuspended) : TThread(CreateSuspended) {}

void UpdateThread::Execute()
{
    try {
        std::shared_ptr<orb::update::TTransferLedger> transfers;
        std::shared_ptr<orb::update::TRunLog> log;
        OnWindow([&](TForm1& form) {
            transfers = form.RunTransfers();
            log = form.RunLog();
        });
        TWindowSerial serial;
        TWindowFrontEnd front(log);
        orb::update::TRunOptions options;
        options.sleep = Wait;
        // The TFTP server serves from the working folder.
        options.imageFolder = std::filesystem::current_path().string();
        options.transfers = transfers.get();
        options.log = log.get();
        orb::update::RunUpdate(serial, front, options);
    } catch (const orb::update::ERunAbandoned&) {
        // The window and its port are gone: nothing is left to tell or close.
    }
}

void SetUpdateSleep(TUpdateSleep sleep)
{
    std::lock_guard lock(sleepMutex);
    sleepHook = std::move(sleep);
}
