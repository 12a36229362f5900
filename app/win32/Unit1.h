// The main window on Windows: a native Win32 window (user32, comctl32) with
// the controls of the shared description (app/WindowDescription.h).
//
// Created once by the program entry on the UI thread; lives until the
// program ends. Every handler runs on the UI thread, and a failure that
// escapes one is shown in the standard error box while the window goes on.
// Other threads reach the window only through orb::ui::Synchronize, whose
// calls the window runs when its wake-up message arrives.
//
// Places and sizes are the description's, in dialog units of its font at
// the window's density: the window keeps its proportions at 150% as at
// 100%, and follows a move to a monitor of another density.
#pragma once

// <windows.h> with the program's settings, and the controls' identifiers.
#include "app/win32/WindowIds.h"

#include "app/RememberedInputs.h"
#include "app/WindowDescription.h"
#include "station/StationSession.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orb {
class TComponent;
}
class TComm;
class TIdTrivialFTPServer;

// Where FormCreate takes its lists and caption from.
struct TStartupSources {
    std::function<std::vector<std::string>()> serialPorts;
    std::function<std::vector<std::string>()> localAddresses;
    std::function<std::string()> caption;
    int tftpPort = 69;

    static TStartupSources System();
};

// The window draws what its station session (station/StationSession.h)
// tells it; the session runs the updates beneath it.
class TForm1 : public orb::station::TSessionScreen {
public:
    // Builds the window and its controls, starts the TFTP server and runs
    // FormCreate; throws when the server cannot start (the window is gone
    // again by then).
    TForm1(HINSTANCE instance, TStartupSources sources);
    ~TForm1() override;

    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    HWND Handle = nullptr;
    HWND ComboBox1 = nullptr;                     // serial port name
    HWND Label1 = nullptr;                        // caption of the port list
    HWND Button1 = nullptr;                       // Start
    HWND ProgressBar1 = nullptr;                  // progress of a run, 0 to 100
    TComm* Comm1 = nullptr;                       // the device's serial console
    HWND Memo1 = nullptr;                         // the console pane: the transcript
    HWND Label3 = nullptr;                        // caption of the password box
    HWND Edit2 = nullptr;                         // device login password
    TIdTrivialFTPServer* IdTrivialFTPServer1 = nullptr;  // serves the images
    HWND ComboBox2 = nullptr;                     // the PC's address given to the device
    HWND Label5 = nullptr;                        // caption of the address list
    HWND Edit1 = nullptr;                         // device login user name
    HWND Label2 = nullptr;                        // caption of the user name box
    HWND CheckBox1 = nullptr;                     // "Console Monitor": shows the pane
    HWND Button2 = nullptr;                       // Exit

    void Show();

    void FormCreate();
    void Comm1RxChar();
    void Button1Click();
    void CheckBox1Click();
    void Button2Click();

    // Enables or disables Start, Exit, both lists and both edit boxes, in
    // that order.
    void EnableInputs(bool enabled);

    // The text of an input as the system's 8-bit text.
    std::string Text(HWND control) const;
    // Everything the console pane holds, line breaks as '\n', including
    // what arrived while it was hidden and is not in the pane yet.
    std::string ConsoleTranscript() const;
    // Empties the console pane and what waits for it, as Start does.
    void ClearConsole();
    // At the top of the pane, at start-up and after Start has cleared it:
    // where the TFTP server finds the images, the folder whole, broken only
    // between its names where the pane is too narrow. Not part of the
    // transcript.
    void ShowServedFrom();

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

    // True once Exit has closed the window.
    bool Closed() const { return Handle == nullptr; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK PaneKeys(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR);
    LRESULT Handle_(UINT message, WPARAM wParam, LPARAM lParam);

    static HWND TForm1::*Member(const orb::window::TControlDescription& control);
    void Release();
    void CreateControls();
    void Layout(UINT dpi);
    void SetOuterHeight(int height);
    // The width of a control's text in its own font, in pixels.
    int TextWidth(HWND control) const;
    int ScaleX(int pixels) const;
    int ScaleY(int pixels) const;
    // The last inputs, per user in HKEY_CURRENT_USER.
    static orb::window::TRememberedInputs LoadRemembered();
    void Remember();

    HINSTANCE instance_;
    TStartupSources sources_;
    HFONT fonts_[3] = {};
    UINT dpi_ = 96;
    bool shown_ = false;
    // The runs beneath the window: cut first when the window goes, released
    // after its components.
    std::unique_ptr<orb::station::TStationSession> session_;
    // Owner of the non-visual components; released before the controls
    // they may call back into.
    std::unique_ptr<orb::TComponent> components_;
};

// The main window, from the start of its creation to the end of the program.
extern TForm1* Form1;

// Shows `text` in the standard error box: the application title as caption,
// OK, the stop icon; no owner window.
void ShowErrorBox(const std::string& text);

// A box without an owner window: the main window stays usable while it
// waits. Returns when it has been dismissed. UI thread.
void ShowMessageBox(const std::string& text, const std::string& caption, bool stopIcon);

// The same box shown later on the UI thread, without waiting: any thread.
void ShowNotice(const std::string& text, const std::string& caption);

// The application title: the program file's name up to its first full stop,
// every letter after the first in lower case ("orbeline-update.exe" gives
// "orbeline-update").
std::string ApplicationTitle();
