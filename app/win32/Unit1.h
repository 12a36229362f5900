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

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/RememberedInputs.h"
#include "app/WindowDescription.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orb {
class TComponent;
}
class TIdTrivialFTPServer;

// Where FormCreate takes its lists and caption from.
struct TStartupSources {
    std::function<std::vector<std::string>()> serialPorts;
    std::function<std::vector<std::string>()> localAddresses;
    std::function<std::string()> caption;
    int tftpPort = 69;

    static TStartupSources System();
};

class TForm1 {
public:
    // Builds the window and its controls, starts the TFTP server and runs
    // FormCreate; throws when the server cannot start (the window is gone
    // again by then).
    TForm1(HINSTANCE instance, TStartupSources sources);
    ~TForm1();

    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    HWND Handle = nullptr;
    HWND ComboBox1 = nullptr;
    HWND Label1 = nullptr;
    HWND Button1 = nullptr;
    HWND ProgressBar1 = nullptr;
    HWND Memo1 = nullptr;
    HWND Label3 = nullptr;
    HWND Edit2 = nullptr;
    HWND ComboBox2 = nullptr;
    HWND Label5 = nullptr;
    HWND Edit1 = nullptr;
    HWND Label2 = nullptr;
    HWND CheckBox1 = nullptr;
    HWND Button2 = nullptr;
    TIdTrivialFTPServer* IdTrivialFTPServer1 = nullptr;

    void Show();

    void FormCreate();
    void Button1Click();
    void CheckBox1Click();
    void Button2Click();

    // Enables or disables Start, Exit, both lists and both edit boxes, in
    // that order.
    void EnableInputs(bool enabled);

    // The text of an input as the system's 8-bit text.
    std::string Text(HWND control) const;
    // The whole console pane, one byte per character.
    std::string ConsoleTranscript() const;
    // Appends received bytes at the end of the pane, whatever the caret or
    // the view did, and brings the end into view. Every byte is kept: a zero
    // byte shows as a blank, and a lone CR or LF starts a line as CR LF does.
    void AppendToConsole(const char* bytes, std::size_t size);
    void ClearConsole();
    void SetProgress(int position);

    // True once Exit has closed the window.
    bool Closed() const { return Handle == nullptr; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle_(UINT message, WPARAM wParam, LPARAM lParam);

    static HWND TForm1::*Member(const orb::window::TControlDescription& control);
    void Release();
    void CreateControls();
    void Layout(UINT dpi);
    void SetOuterHeight(int height);
    int ScaleX(int pixels) const;
    int ScaleY(int pixels) const;
    void Report(const std::string& line) const;
    void ReportPlaces() const;
    // The last inputs, per user in HKEY_CURRENT_USER.
    static orb::window::TRememberedInputs LoadRemembered();
    void Remember();

    HINSTANCE instance_;
    TStartupSources sources_;
    HFONT fonts_[3] = {};
    UINT dpi_ = 96;
    bool shown_ = false;
    bool pendingCr_ = false;  // the last byte appended was a CR
    std::unique_ptr<orb::TComponent> components_;
};

// The main window, from the start of its creation to the end of the program.
extern TForm1* Form1;

// Shows `text` in the standard error box: the application title as caption,
// OK, the stop icon; no owner window.
void ShowErrorBox(const std::string& text);

// A box without an owner window: the main window stays usable while it
// waits. Returns when it has been dismissed.
void ShowMessageBox(const std::string& text, const std::string& caption, bool stopIcon);

// The application title: the program file's name up to its first full stop,
// capitalised ("orbeline-update.exe" gives "Orbeline-update").
std::string ApplicationTitle();
