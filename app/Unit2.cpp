#include "app/Unit2.h"

#include "app/Application.h"
#include "app/MessageBox.h"
#include "app/Unit1.h"
#include "serial/Comm.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

const char kSuccessText[] = "Flash update succeeded.";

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

// Where a line's text comes from.
enum class TLineSource {
    lsFixed,     // the text as it stands
    lsUserName,  // Edit1
    lsPassword,  // Edit2
    lsAddress,   // the text with ComboBox2 in place of %s
};

struct TScriptLine {
    TLineSource source;
    const char* text;
    std::uint32_t waitMs;
    int progress;  // bar position after the wait, -1 for none
};

const TScriptLine kFirstHalf[] = {
    {TLineSource::lsUserName, nullptr, 100, -1},
    {TLineSource::lsPassword, nullptr, 100, -1},
    {TLineSource::lsFixed, "/", 100, -1},
    {TLineSource::lsAddress, "firmware load %s 1.dat", 0, -1},
    {TLineSource::lsAddress, "system firmware load %s 1.dat", 80000, -1},
};

const TScriptLine kSecondHalf[] = {
    {TLineSource::lsFixed, "system reboot", 1500, 20},
    {TLineSource::lsFixed, "\x03", 1000, -1},
    {TLineSource::lsFixed, "fis load managed", 1000, 30},
    {TLineSource::lsFixed, "fis init", 500, -1},
    {TLineSource::lsFixed, "y", 3000, 40},
    {TLineSource::lsFixed, "fis create -b 0x00100000 -l 0x00760000 -f 0x80040000 -e 0x00100040 managed",
     180000, 70},
    {TLineSource::lsFixed, "reset", 12000, 80},
    {TLineSource::lsAddress, "firmware load %s 2.dat", 160000, 100},
};

// The longest address that still fits the longest image load line.
constexpr std::size_t kMaxAddressLength = kMaxCommandLineText - (sizeof("system firmware load %s 1.dat") - 3);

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

std::string ReadText(QLineEdit* TForm1::*edit)
{
    std::string text;
    OnWindow([&](TForm1& form) { text = (form.*edit)->text().toLatin1().toStdString(); });
    return text;
}

std::string ReadText(QComboBox* TForm1::*list)
{
    std::string text;
    OnWindow([&](TForm1& form) { text = (form.*list)->currentText().toLatin1().toStdString(); });
    return text;
}

// An input that does not fit its command line ends the run before the line:
// a cut line would log in with another name or fetch from another address.
std::string CheckedInput(std::string text, const char* field, std::size_t limit)
{
    if (text.size() > limit)
        throw orb::Exception("The " + std::string(field) + " has " + std::to_string(text.size()) +
                             " characters; at most " + std::to_string(limit) +
                             " fit in a command line. Nothing was sent for it.");
    return text;
}

std::string LineText(const TScriptLine& line)
{
    switch (line.source) {
    case TLineSource::lsFixed:
        return line.text;
    case TLineSource::lsUserName:
        return CheckedInput(ReadText(&TForm1::Edit1), "user name", kMaxCommandLineText);
    case TLineSource::lsPassword:
        return CheckedInput(ReadText(&TForm1::Edit2), "password", kMaxCommandLineText);
    case TLineSource::lsAddress: {
        const std::string address =
            CheckedInput(ReadText(&TForm1::ComboBox2), "local IP address", kMaxAddressLength);
        std::string text = line.text;
        return text.replace(text.find("%s"), 2, address);
    }
    }
    return {};
}

void SetProgress(int position)
{
    OnWindow([&](TForm1& form) { form.ProgressBar1->setValue(position); });
}

void RunLines(const TScriptLine* begin, const TScriptLine* end)
{
    for (const TScriptLine* line = begin; line != end; ++line) {
        SendCommandLine(LineText(*line).c_str());
        if (line->waitMs)
            Wait(line->waitMs);
        if (line->progress >= 0)
            SetProgress(line->progress);
    }
}

bool TranscriptHasSuccess()
{
    std::string transcript;
    OnWindow([&](TForm1& form) { transcript = form.ConsoleTranscript().toLatin1().toStdString(); });
    return transcript.find(kSuccessText) != std::string::npos;
}

void ShowBox(const std::string& text, const std::string& caption, TMessageIcon icon)
{
    OnWindow([&](TForm1&) { ShowMessageBox(text, caption, icon); });
}

void EndRun()
{
    OnWindow([](TForm1& form) { form.EnableInputs(true); });
    WithComm([](TComm& comm) { comm.Close(); });
}

void EndRunWithError(const std::string& message)
{
    OnWindow([&](TForm1&) { ShowMessageBox(message, ApplicationTitle(), TMessageIcon::miStop); });
    EndRun();
}

}  // namespace

UpdateThread::UpdateThread(bool CreateSuspended) : TThread(CreateSuspended) {}

void UpdateThread::Execute()
{
    try {
        try {
            const std::string port = ReadText(&TForm1::ComboBox1);
            WithComm([&](TComm& comm) { comm.SetDeviceName(port); });
            WithComm([](TComm& comm) { comm.Open(); });
            WithComm([](TComm& comm) {
                comm.SetRTSState(true);
                comm.SetDTRState(true);
            });
            RunLines(std::begin(kFirstHalf), std::end(kFirstHalf));
            if (!TranscriptHasSuccess()) {
                ShowBox("Operation Failed!", "ERROR", TMessageIcon::miStop);
                EndRun();
                return;
            }
            SetProgress(10);
            RunLines(std::begin(kSecondHalf), std::end(kSecondHalf));
            ShowBox("Operation complete!", "Infomation", TMessageIcon::miInformation);
            EndRun();
        } catch (const EWindowGone&) {
            throw;
        } catch (const orb::Exception& error) {
            // A serial port error or an input too long: tell the operator
            // and make the window usable again.
            EndRunWithError(error.Message());
        } catch (const std::exception& error) {
            // Not one of ours (out of memory, say): the window must not stay
            // disabled for it either.
            EndRunWithError(error.what());
        }
    } catch (const EWindowGone&) {
        // The window and its port are gone: nothing is left to tell or close.
    }
}

void SetUpdateSleep(TUpdateSleep sleep)
{
    std::lock_guard lock(sleepMutex);
    sleepHook = std::move(sleep);
}
