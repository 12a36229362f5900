#include "app/win32/Unit1.h"

#include "app/Unit2.h"
#include "app/WindowDescription.h"
#include "app/win32/Comm1.h"
#include "app/win32/ConsolePane.h"
#include "app/win32/WindowIds.h"
#include "platform/Component.h"
#include "platform/Exception.h"
#include "platform/IdException.h"
#include "platform/ProgramRights.h"
#include "platform/SysInfo.h"
#include "platform/Thread.h"
#include "platform/UdpSocket.h"
#include "platform/WinText.h"
#include "station/RunRecords.h"
#include "station/ScreenTie.h"
#include "station/Texts.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/RunLog.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

TForm1* Form1 = nullptr;

namespace {

using orb::window::Control;
using orb::window::ControlId;
using orb::window::TControlDescription;
using orb::window::TControlKind;
using orb::win::Widen;

// Posted when another thread has queued a call for the UI thread.
constexpr UINT kWakeMessage = WM_APP + 1;
// Posted to move the next slice of held-back console text into the pane.
constexpr UINT kSliceMessage = WM_APP + 2;
// The pane's text held for a moment (TPaneBacklog::HoldMs).
constexpr UINT_PTR kPaneTimer = 1;
// Posted with a box to show later (ShowNotice); lParam owns a TNotice.
constexpr UINT kNoticeMessage = WM_APP + 3;

struct TNotice {
    std::string text;
    std::string caption;
};
// The window notices are posted to: set by the UI thread while the window
// exists, read by any thread.
std::atomic<HWND> noticeWindow{nullptr};

// The rows an open drop-down list shows before it scrolls.
using orb::window::kListItemHeight;
constexpr int kListRows = 8;

// The inputs and the console are the device's 8-bit text: the system's
// ANSI code page, one byte per character. The program's own messages are
// UTF-8 (orb::win::Widen).
using orb::win::NarrowAnsi;
using orb::win::WidenAnsi;

std::wstring WindowText(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    std::wstring text(std::size_t(length) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(std::size_t(std::max(got, 0)));
    return text;
}

HFONT MakeFont(const orb::window::TFontDescription& font, UINT dpi)
{
    LOGFONTW log{};
    log.lfHeight = -MulDiv(font.pixelHeight, int(dpi), orb::window::kLayoutDpi);
    log.lfWeight = FW_NORMAL;
    log.lfCharSet = font.ansiCharset ? ANSI_CHARSET : DEFAULT_CHARSET;
    log.lfQuality = CLEARTYPE_QUALITY;
    const std::wstring family = Widen(font.family);
    wcsncpy(log.lfFaceName, family.c_str(), LF_FACESIZE - 1);
    return CreateFontIndirectW(&log);
}

struct TClassOf {
    TControlKind kind;
    const wchar_t* windowClass;
    DWORD style;
};

// Window class and style of each kind of control.
constexpr TClassOf kClasses[] = {
    {TControlKind::ckLabel, L"STATIC", SS_LEFTNOWORDWRAP | SS_NOPREFIX},
    {TControlKind::ckList, L"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL},
    {TControlKind::ckEdit, L"EDIT", ES_AUTOHSCROLL},
    {TControlKind::ckButton, L"BUTTON", BS_PUSHBUTTON},
    {TControlKind::ckProgress, PROGRESS_CLASSW, 0},
    // Its scroll bar is its own (PrepareConsolePane).
    {TControlKind::ckMemo, L"EDIT", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_NOHIDESEL},
    {TControlKind::ckCheckBox, L"BUTTON", BS_AUTOCHECKBOX},
};

const TClassOf& ClassOf(TControlKind kind)
{
    for (const TClassOf& entry : kClasses)
        if (entry.kind == kind)
            return entry;
    return kClasses[0];
}

// The drop-down lists' closed height follows their selection field's
// height: set it until the list is as high as described. What the field
// reports back may differ from what was set (wine adds its padding), so
// the steps build on the value set, not on the one read.
void FitListHeight(HWND list, int height)
{
    LRESULT field = SendMessageW(list, CB_GETITEMHEIGHT, WPARAM(-1), 0);
    for (int attempt = 0; attempt < 4 && field != CB_ERR; ++attempt) {
        RECT rect{};
        GetWindowRect(list, &rect);
        const int difference = height - (rect.bottom - rect.top);
        if (difference == 0 || field + difference < 1)
            return;
        field += difference;
        SendMessageW(list, CB_SETITEMHEIGHT, WPARAM(-1), field);
    }
}

}  // namespace

std::string ApplicationTitle()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return orb::window::ApplicationTitleFromFileName(orb::win::Narrow(path));
}

void ShowMessageBox(const std::string& text, const std::string& caption, bool stopIcon)
{
    // No owner: the main window stays usable (Console Monitor, the pane)
    // while the box waits, which is where the operator looks for the why.
    MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(),
                MB_OK | MB_SETFOREGROUND | (stopIcon ? MB_ICONSTOP : MB_ICONINFORMATION));
}

void ShowErrorBox(const std::string& text)
{
    ShowMessageBox(text, ApplicationTitle(), true);
}

void ShowNotice(const std::string& text, const std::string& caption)
{
    HWND window = noticeWindow;
    if (!window)
        return;
    auto notice = std::make_unique<TNotice>(TNotice{text, caption});
    // A window gone meanwhile takes no message: the notice is dropped.
    if (PostMessageW(window, kNoticeMessage, 0, reinterpret_cast<LPARAM>(notice.get())))
        notice.release();
}

namespace {

// Runs a handler that no window procedure surrounds (a port notification
// handed to the UI thread): a failure shows the standard error box.
void Guarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const orb::Exception& error) {
        ShowErrorBox(error.Message());
    } catch (...) {
        ShowErrorBox("");
    }
}

}  // namespace

TStartupSources TStartupSources::System()
{
    return {[] { return orb::ListSerialPorts(); }, [] { return orb::ListLocalAddresses(); },
            [] { return orb::window::BuildCaption(); }};
}

TForm1::TForm1(HINSTANCE instance, TStartupSources sources) : instance_(instance), sources_(sources)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = orb::window::kMainWindowClass;
    RegisterClassExW(&windowClass);

    Form1 = this;
    // A fixed border and a caption, no system menu: no close, minimise or
    // maximise button; the window is closed with Exit. Its taskbar entry is
    // its own (WS_EX_APPWINDOW), named by its caption rather than by the
    // application title: the caption carries a run's step and time left,
    // which is what the operator looks for there, as the Qt window's entry
    // shows.
    Handle = CreateWindowExW(WS_EX_CONTROLPARENT | WS_EX_APPWINDOW, orb::window::kMainWindowClass,
                             Widen(orb::window::kLayoutCaption).c_str(),
                             WS_POPUP | WS_CAPTION | WS_BORDER | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                             orb::window::kClientWidth, orb::window::kClientHeight, nullptr, nullptr, instance,
                             this);
    if (!Handle) {
        Form1 = nullptr;
        throw orb::Exception("The main window could not be created.");
    }
    CreateControls();
    Layout(GetDpiForWindow(Handle));

    // Centred on the desktop's work area.
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT outer{};
    GetWindowRect(Handle, &outer);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    SetWindowPos(Handle, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);

    orb::ui::BindToCurrentThread();
    HWND handle = Handle;
    orb::ui::SetWakeHandler([handle] { PostMessageW(handle, kWakeMessage, 0, 0); });
    noticeWindow = Handle;

    try {
        components_ = std::make_unique<orb::TComponent>(nullptr);
        IdTrivialFTPServer1 = new TIdTrivialFTPServer(components_.get());
        Comm1 = CreateComm1(components_.get(), [this] { Guarded([this] { Comm1RxChar(); }); });
        // Serving before FormCreate; a port that cannot be bound ends the
        // window's creation here, and with it the program.
        orb::station::TSessionSetup setup;
        setup.tftpPort = sources_.tftpPort;
        setup.title = ApplicationTitle();
        setup.completeCaption = orb::window::kCompleteCaption;
        setup.failedCaption = orb::window::kFailedCaption;
        setup.notice = [](const std::string& text, const std::string& caption) { ShowNotice(text, caption); };
        setup.folder = [] {
            std::error_code error;
            return orb::win::Narrow(std::filesystem::current_path(error).wstring());
        };
        setup.sleep = [] { return UpdateSleep(); };
        setup.newWorker = NewUpdateThread;
        session_ = std::make_unique<orb::station::TStationSession>(*this, *Comm1, *IdTrivialFTPServer1,
                                                                   std::move(setup));
    } catch (...) {
        Release();
        throw;
    }

    try {
        FormCreate();
    } catch (const orb::Exception& error) {
        ShowErrorBox(error.Message());
    } catch (...) {
        ShowErrorBox("");
    }
}

TForm1::~TForm1()
{
    Release();
}

void TForm1::Release()
{
    // A worker in the middle of a port call finishes it first; from then on
    // a worker finds the window gone. Then the components, while the window
    // they may call back into still exists; then the queue of calls for the
    // UI thread is closed.
    if (session_)
        session_->Cut();
    noticeWindow = nullptr;
    components_.reset();
    Comm1 = nullptr;
    IdTrivialFTPServer1 = nullptr;
    session_.reset();
    orb::ui::SetWakeHandler(nullptr);
    orb::ui::Shutdown();
    if (Handle)
        DestroyWindow(Handle);
    for (HFONT& font : fonts_) {
        if (font)
            DeleteObject(font);
        font = nullptr;
    }
    if (Form1 == this)
        Form1 = nullptr;
}

HWND TForm1::*TForm1::Member(const TControlDescription& control)
{
    // In the order of the description.
    static HWND TForm1::*const members[] = {
        &TForm1::ComboBox1, &TForm1::Label1, &TForm1::Button1, &TForm1::ProgressBar1, &TForm1::Memo1,
        &TForm1::Label3,    &TForm1::Edit2,  &TForm1::ComboBox2, &TForm1::Label5,    &TForm1::Edit1,
        &TForm1::Label2,    &TForm1::CheckBox1, &TForm1::Button2,
    };
    static_assert(std::size(members) == std::size(orb::window::kControls));
    return members[&control - orb::window::kControls];
}

void TForm1::CreateControls()
{
    // Created in the tab sequence, which Windows follows; the labels, which
    // take no focus, come last.
    std::vector<const TControlDescription*> order;
    for (const char* name : orb::window::kTabSequence)
        order.push_back(&Control(name));
    order.insert(order.begin() + 2, &Control("ProgressBar1"));
    for (const TControlDescription& control : orb::window::kControls)
        if (control.kind == TControlKind::ckLabel)
            order.push_back(&control);

    for (const TControlDescription* control : order) {
        const TClassOf& kind = ClassOf(control->kind);
        DWORD style = WS_CHILD | kind.style | (control->tabStop ? WS_TABSTOP : 0);
        if (control->kind != TControlKind::ckMemo)
            style |= WS_VISIBLE;
        if (std::strcmp(control->name, "Button1") == 0)
            style = (style & ~DWORD(BS_PUSHBUTTON)) | BS_DEFPUSHBUTTON;
        if (std::strcmp(control->name, "Edit2") == 0)
            style |= ES_PASSWORD;
        const DWORD exStyle = control->kind == TControlKind::ckEdit || control->kind == TControlKind::ckMemo
                                  ? WS_EX_CLIENTEDGE
                                  : 0;
        this->*Member(*control) =
            CreateWindowExW(exStyle, kind.windowClass, Widen(control->text).c_str(), style, control->left,
                            control->top, control->width, control->height, Handle,
                            reinterpret_cast<HMENU>(INT_PTR(ControlId(control->name))), instance_, nullptr);
    }
    SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, orb::window::kProgressMaximum);
    PrepareConsolePane(Memo1);
    SetWindowSubclass(Memo1, PaneKeys, 0, 0);
}

// A multi-line edit asks the dialog manager for every key, Tab too, and so
// held the keyboard once focused. Tab, Shift+Tab and Ctrl+Tab move on as
// from any other control (the Qt window's pane does the same); Enter and the
// rest stay the pane's.
LRESULT CALLBACK TForm1::PaneKeys(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (message == WM_GETDLGCODE) {
        const LRESULT code = DefSubclassProc(window, message, wParam, lParam);
        const MSG* key = reinterpret_cast<const MSG*>(lParam);
        if (key && (key->message == WM_KEYDOWN || key->message == WM_CHAR) &&
            (key->wParam == VK_TAB || key->wParam == L'\t'))
            return code & ~LRESULT(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
        return code & ~LRESULT(DLGC_WANTTAB);
    }
    if (message == WM_NCDESTROY)
        RemoveWindowSubclass(window, PaneKeys, 0);
    return DefSubclassProc(window, message, wParam, lParam);
}

// The description's pixels are dialog units of its font at 96 pixels per
// inch (base units 6 by 13: a unit is 1.5 by 1.625 pixels). At another
// density the same font's base units, and so every place, grow with the
// density. The font actually drawn is not measured: where it is a
// stand-in (wine draws its own "MS Sans Serif", a pixel lower), the window
// still keeps the described places.
int TForm1::ScaleX(int pixels) const
{
    return MulDiv(pixels, int(dpi_), orb::window::kLayoutDpi);
}

int TForm1::ScaleY(int pixels) const
{
    return MulDiv(pixels, int(dpi_), orb::window::kLayoutDpi);
}

void TForm1::Layout(UINT dpi)
{
    dpi_ = dpi ? dpi : orb::window::kLayoutDpi;
    for (std::size_t i = 0; i < std::size(fonts_); ++i) {
        HFONT made = MakeFont(orb::window::kFonts[i], dpi_);
        if (fonts_[i])
            DeleteObject(fonts_[i]);
        fonts_[i] = made;
    }

    for (const TControlDescription& control : orb::window::kControls) {
        HWND window = GetDlgItem(Handle, ControlId(control.name));
        SendMessageW(window, WM_SETFONT, WPARAM(fonts_[std::size_t(control.font)]), FALSE);
        // A drop-down list's height is that of its open list; closed, it
        // is as high as its selection field makes it.
        const bool list = control.kind == TControlKind::ckList;
        const int height = control.height + (list ? kListRows * kListItemHeight : 0);
        // A label fits its text, as the described labels were sized: the
        // font drawn here may be wider than the one they were measured in,
        // and a clipped label loses its colon. Left-aligned, it stays put.
        int width = ScaleX(control.width);
        if (control.kind == TControlKind::ckLabel)
            width = std::max(width, TextWidth(window));
        if (window == Memo1)
            PlaceConsolePane(window, ScaleX(control.left), ScaleY(control.top), width, ScaleY(height));
        else
            SetWindowPos(window, nullptr, ScaleX(control.left), ScaleY(control.top), width, ScaleY(height),
                         SWP_NOZORDER | SWP_NOACTIVATE);
        if (list) {
            SendMessageW(window, CB_SETITEMHEIGHT, 0, ScaleY(kListItemHeight));
            FitListHeight(window, ScaleY(control.height));
        }
    }

    // The client area of the description, the pane's height added while it
    // is shown.
    if (IsWindowVisible(Memo1)) {
        SetOuterHeight(orb::window::kHeightWithConsole);
    } else {
        RECT rect{0, 0, ScaleX(orb::window::kClientWidth), ScaleY(orb::window::kClientHeight)};
        AdjustWindowRectExForDpi(&rect, DWORD(GetWindowLongPtrW(Handle, GWL_STYLE)), FALSE,
                                 DWORD(GetWindowLongPtrW(Handle, GWL_EXSTYLE)), dpi_);
        SetWindowPos(Handle, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    InvalidateRect(Handle, nullptr, TRUE);
}

int TForm1::TextWidth(HWND control) const
{
    const std::wstring text = WindowText(control);
    HDC dc = GetDC(control);
    const HGDIOBJ previous = SelectObject(dc, HGDIOBJ(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    return size.cx;
}

void TForm1::SetOuterHeight(int height)
{
    RECT outer{};
    GetWindowRect(Handle, &outer);
    SetWindowPos(Handle, nullptr, 0, 0, outer.right - outer.left, ScaleY(height),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::Show()
{
    shown_ = true;
    ShowWindow(Handle, SW_SHOWNORMAL);
    UpdateWindow(Handle);
    SetFocus(ComboBox1);
}

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    TForm1* form = Form1;
    if (!form || (form->Handle && form->Handle != window))
        return DefWindowProcW(window, message, wParam, lParam);
    if (!form->Handle)
        form->Handle = window;
    try {
        return form->Handle_(message, wParam, lParam);
    } catch (const orb::Exception& error) {
        ShowErrorBox(error.Message());
    } catch (...) {
        ShowErrorBox("");
    }
    return 0;
}

LRESULT TForm1::Handle_(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kWakeMessage:
        orb::ui::ProcessPending();
        return 0;
    case WM_TIMER:
        if (wParam != kPaneTimer)
            return DefWindowProcW(Handle, message, wParam, lParam);
        KillTimer(Handle, kPaneTimer);
        if (session_)
            session_->MoveToPane();
        return 0;
    case kSliceMessage:
        if (session_)
            session_->MoveToPane();
        return 0;
    case kNoticeMessage: {
        const std::unique_ptr<TNotice> notice(reinterpret_cast<TNotice*>(lParam));
        ShowMessageBox(notice->text, notice->caption, false);
        return 0;
    }
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        if (id == IDOK && (code == BN_CLICKED || lParam == 0)) {
            // Enter reaches a disabled default button too; a run is
            // started only from an enabled Start.
            if (IsWindowEnabled(Button1))
                Button1Click();
            return 0;
        }
        if (id == ControlId("Button2") && code == BN_CLICKED) {
            Button2Click();
            return 0;
        }
        if (id == ControlId("CheckBox1") && code == BN_CLICKED) {
            CheckBox1Click();
            return 0;
        }
        return 0;
    }
    case WM_VSCROLL:
        ConsolePaneScrolled(Memo1, wParam, lParam);
        return 0;
    case WM_MOUSEWHEEL: {
        // Passed up from the pane's scroll bar, which takes no wheel.
        const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const HWND under = WindowFromPoint(at);
        if (IsWindowVisible(Memo1) && under && under == ConsolePaneBar(Memo1))
            return SendMessageW(Memo1, message, wParam, lParam);
        return DefWindowProcW(Handle, message, wParam, lParam);
    }
    case WM_CTLCOLORSTATIC:
        // Labels on the button face, as the window.
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(Handle, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        Layout(HIWORD(wParam));
        return 0;
    }
    case WM_CLOSE:
        // Exit is disabled during a run; a close asked by the window manager
        // then asks whether to stop the run.
        if (session_->MayClose())
            Button2Click();
        return 0;
    case WM_DESTROY:
        Handle = nullptr;
        // The message loop ends with the window, but a window that never
        // opened leaves no quit behind: it would dismiss the error box.
        if (shown_)
            PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(Handle, message, wParam, lParam);
    }
}

void TForm1::FormCreate()
{
    orb::window::TRememberedInputs remembered = LoadRemembered();
    const auto fill = [](HWND list, const std::vector<std::string>& entries, const std::string& memory) {
        for (const std::string& entry : entries)
            SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(entry).c_str()));
        const int index = orb::window::EntryToSelect(entries, memory);
        if (index >= 0)
            SendMessageW(list, CB_SETCURSEL, WPARAM(index), 0);
    };
    std::vector<std::string> ports = sources_.serialPorts();
    fill(ComboBox1, ports, remembered.port);
    session_->SetSerialPorts(std::move(ports));
    std::vector<std::string> addresses = sources_.localAddresses();
    fill(ComboBox2, addresses, remembered.address);
    session_->SetLocalAddresses(std::move(addresses));
    if (!remembered.userName.empty())
        SetWindowTextW(Edit1, WidenAnsi(remembered.userName).c_str());
    session_->SetCaption(sources_.caption());

    // The images must be put where the TFTP server looks for them: say
    // where that is, since a shortcut may have chosen the folder.
    ShowServedFrom();
}

void TForm1::ShowServedFrom()
{
    session_->ShowServedFrom();
}

bool TForm1::PaneFits(std::string_view line)
{
    // The room for text in the pane, measured in its own font.
    RECT room{};
    SendMessageW(Memo1, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room));
    HDC dc = GetDC(Memo1);
    const HGDIOBJ previous = SelectObject(dc, HGDIOBJ(SendMessageW(Memo1, WM_GETFONT, 0, 0)));
    const std::wstring wide = Widen(std::string(line));
    SIZE size{};
    GetTextExtentPoint32W(dc, wide.c_str(), int(wide.size()), &size);
    SelectObject(dc, previous);
    ReleaseDC(Memo1, dc);
    return size.cx < room.right - room.left;
}

void TForm1::Comm1RxChar()
{
    if (session_)
        session_->TakeConsole();
}

void TForm1::Button1Click()
{
    Remember();
    session_->Start({Text(ComboBox1), Text(Edit1), Text(Edit2), Text(ComboBox2)});
}

void TForm1::EnableInputs(bool enabled)
{
    for (HWND input : {Button1, Button2, ComboBox1, ComboBox2, Edit1, Edit2})
        EnableWindow(input, enabled);
}

void TForm1::CheckBox1Click()
{
    const bool ticked = SendMessageW(CheckBox1, BM_GETCHECK, 0, 0) == BST_CHECKED;
    if (ticked) {
        SetOuterHeight(orb::window::kHeightWithConsole);
        ShowWindow(Memo1, SW_SHOW);
        session_->MoveToPane();
    } else {
        SetOuterHeight(orb::window::kHeightWithoutConsole);
        ShowWindow(Memo1, SW_HIDE);
    }
}

void TForm1::Button2Click()
{
    DestroyWindow(Handle);
}

std::string TForm1::Text(HWND control) const
{
    return NarrowAnsi(WindowText(control));
}

std::string TForm1::ConsoleTranscript() const
{
    return session_->ConsoleTranscript();
}

std::string TForm1::PaneText()
{
    // The pane's line breaks are CR LF; the console's own came in as '\n'.
    const std::string text = NarrowAnsi(WindowText(Memo1));
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        lines += text[i];
    }
    return lines;
}

namespace {

// '\n' line ends as the pane's CR LF.
template <class Text>
Text WithCrLf(const Text& text)
{
    Text lines;
    lines.reserve(text.size() + text.size() / 16);
    for (const auto c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    return lines;
}

}  // namespace

void TForm1::PaneAppend(std::string_view text)
{
    AppendToConsolePane(Memo1, text);
}

void TForm1::PaneNote(const std::string& lines)
{
    AppendWideToConsolePane(Memo1, WithCrLf(Widen(lines)));
}

void TForm1::PaneClear()
{
    SetWindowTextW(Memo1, L"");
}

bool TForm1::PaneShown()
{
    return IsWindowVisible(Memo1);
}

void TForm1::PaneLater(int afterMs)
{
    if (afterMs > 0)
        SetTimer(Handle, kPaneTimer, UINT(afterMs), nullptr);
    else
        PostMessageW(Handle, kSliceMessage, 0, 0);  // after the window has drawn and handled its input
}

void TForm1::ClearConsole()
{
    session_->ClearConsole();
}

void TForm1::ShowCaption(const std::string& text)
{
    SetWindowTextW(Handle, Widen(text).c_str());
}

void TForm1::ShowProgress(int position)
{
    SendMessageW(ProgressBar1, PBM_SETPOS, WPARAM(position), 0);
}

void TForm1::ShowBox(const std::string& text, const std::string& caption, bool stopIcon)
{
    ShowMessageBox(text, caption, stopIcon);
}

bool TForm1::Ask(const std::string& question, const std::string& caption)
{
    return MessageBoxW(Handle, Widen(question).c_str(), Widen(caption).c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

void TForm1::CloseLater()
{
    PostMessageW(Handle, WM_CLOSE, 0, 0);
}

namespace {

std::wstring RememberedKey()
{
    return L"Software\\" + Widen(orb::window::kRememberedCompany) + L"\\" + Widen(orb::window::kRememberedProduct);
}

std::string ReadValue(HKEY key, const char* name)
{
    wchar_t data[512] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, Widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return NarrowAnsi(std::wstring(data, wcsnlen(data, size / sizeof(wchar_t))));
}

void WriteValue(HKEY key, const char* name, const std::string& value)
{
    const std::wstring data = WidenAnsi(value);
    RegSetValueExW(key, Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   DWORD((data.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

orb::window::TRememberedInputs TForm1::LoadRemembered()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RememberedKey().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    orb::window::TRememberedInputs inputs{ReadValue(key, orb::window::kRememberedPortValue),
                                          ReadValue(key, orb::window::kRememberedAddressValue),
                                          ReadValue(key, orb::window::kRememberedUserNameValue)};
    RegCloseKey(key);
    return inputs;
}

void TForm1::Remember()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, RememberedKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    WriteValue(key, orb::window::kRememberedPortValue, Text(ComboBox1));
    WriteValue(key, orb::window::kRememberedAddressValue, Text(ComboBox2));
    WriteValue(key, orb::window::kRememberedUserNameValue, Text(Edit1));
    RegCloseKey(key);
}
