#include "app/win32/ConsolePane.h"

#include "platform/WinText.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

namespace {

constexpr wchar_t kPaneProperty[] = L"orb.console.pane";
constexpr UINT_PTR kPaneSubclass = 0x6f726270;  // any id not used by others

// The pane's own scroll bar. Wine's edit control redraws its scroll bar at
// every append, a third of the append's cost under wine; this one is told
// the new range without a redraw, and redrawn only when its thumb moves.
struct TPaneBar {
    HWND bar = nullptr;
    int lineHeight = 0;
    int lines = -1, first = -1, page = -1;
    LONG thumbTop = -1, thumbBottom = -1;
    DWORD state = DWORD(-1);
    // The edit control's own procedure: KeepInStep asks it directly, since
    // under wine every message through a subclass chain costs the chain's
    // look-ups (some 0.1 ms).
    WNDPROC edit = nullptr;
};

TPaneBar* BarOf(HWND pane) { return static_cast<TPaneBar*>(GetPropW(pane, kPaneProperty)); }

void MeasureLines(HWND pane, TPaneBar& state)
{
    HDC dc = GetDC(pane);
    const HGDIOBJ previous = SelectObject(dc, HGDIOBJ(SendMessageW(pane, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, previous);
    ReleaseDC(pane, dc);
    state.lineHeight = int(metrics.tmHeight);
    state.page = -1;
}

// Asks the pane only for what it keeps at hand; nothing is drawn unless the
// thumb moved or the bar turned on or off.
void KeepInStep(HWND pane, TPaneBar& state)
{
    const auto ask = [&](UINT message, LPARAM lParam = 0) {
        return CallWindowProcW(state.edit, pane, message, 0, lParam);
    };
    const int lines = int(ask(EM_GETLINECOUNT));
    const int first = int(ask(EM_GETFIRSTVISIBLELINE));
    RECT room{};
    ask(EM_GETRECT, reinterpret_cast<LPARAM>(&room));
    const int page = state.lineHeight > 0 ? std::max(1, int(room.bottom - room.top) / state.lineHeight) : 1;
    if (lines == state.lines && first == state.first && page == state.page)
        return;
    state.lines = lines;
    state.first = first;
    state.page = page;
    SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, 0, std::max(0, lines - 1), UINT(page), first, 0};
    SetScrollInfo(state.bar, SB_CTL, &info, FALSE);
    SCROLLBARINFO drawn{};
    drawn.cbSize = sizeof drawn;
    if (GetScrollBarInfo(state.bar, OBJID_CLIENT, &drawn) && drawn.xyThumbTop == state.thumbTop &&
        drawn.xyThumbBottom == state.thumbBottom && drawn.rgstate[0] == state.state)
        return;
    state.thumbTop = drawn.xyThumbTop;
    state.thumbBottom = drawn.xyThumbBottom;
    state.state = drawn.rgstate[0];
    InvalidateRect(state.bar, nullptr, TRUE);
}

LRESULT CALLBACK PaneProc(HWND pane, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data)
{
    TPaneBar& state = *reinterpret_cast<TPaneBar*>(data);
    switch (message) {
    case WM_SHOWWINDOW:
        if (lParam == 0)
            ShowWindow(state.bar, wParam ? SW_SHOWNA : SW_HIDE);
        break;
    case WM_NCDESTROY: {
        RemoveWindowSubclass(pane, PaneProc, kPaneSubclass);
        RemovePropW(pane, kPaneProperty);
        const LRESULT result = DefSubclassProc(pane, message, wParam, lParam);
        delete &state;
        return result;
    }
    default:
        break;
    }
    const LRESULT result = DefSubclassProc(pane, message, wParam, lParam);
    switch (message) {
    case WM_SETFONT:
        MeasureLines(pane, state);
        break;
    // What only reads or draws moves no line: the append's own questions.
    case WM_GETTEXTLENGTH:
    case WM_GETTEXT:
    case WM_GETFONT:
    case WM_GETDLGCODE:
    case WM_NCHITTEST:
    case WM_SETCURSOR:
    case WM_PAINT:
    case WM_NCPAINT:
    case WM_ERASEBKGND:
    case EM_GETSEL:
    case EM_SETSEL:
    case EM_GETLINECOUNT:
    case EM_GETFIRSTVISIBLELINE:
    case EM_GETRECT:
    case EM_LINEINDEX:
    case EM_LINEFROMCHAR:
    case EM_LINELENGTH:
    case EM_POSFROMCHAR:
        return result;
    default:
        break;
    }
    KeepInStep(pane, state);
    return result;
}

}  // namespace

void PrepareConsolePane(HWND pane)
{
    // The pane keeps the whole transcript: no limit of its own.
    SendMessageW(pane, EM_SETLIMITTEXT, 0, 0);
    // Wine's own word breaking analyses the control's whole text again after
    // every change once a line wraps, so that each append cost more as the
    // transcript grew; this one looks at the wrapped line alone.
    SendMessageW(pane, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&ConsolePaneWordBreak));
    auto* state = new TPaneBar;
    const bool shown = (GetWindowLongPtrW(pane, GWL_STYLE) & WS_VISIBLE) != 0;
    state->bar = CreateWindowExW(0, L"SCROLLBAR", L"", WS_CHILD | SBS_VERT | (shown ? WS_VISIBLE : 0), 0, 0, 0, 0,
                                 GetParent(pane), nullptr, HINSTANCE(GetWindowLongPtrW(pane, GWLP_HINSTANCE)),
                                 nullptr);
    SetPropW(pane, kPaneProperty, state);
    state->edit = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(pane, GWLP_WNDPROC));
    SetWindowSubclass(pane, PaneProc, kPaneSubclass, reinterpret_cast<DWORD_PTR>(state));
    MeasureLines(pane, *state);
    RECT place{};
    GetWindowRect(pane, &place);
    MapWindowPoints(HWND_DESKTOP, GetParent(pane), reinterpret_cast<POINT*>(&place), 2);
    PlaceConsolePane(pane, place.left, place.top, place.right - place.left, place.bottom - place.top);
}

void PlaceConsolePane(HWND pane, int left, int top, int width, int height)
{
    TPaneBar* state = BarOf(pane);
    const int bar = state ? GetSystemMetricsForDpi(SM_CXVSCROLL, GetDpiForWindow(pane)) : 0;
    SetWindowPos(pane, nullptr, left, top, std::max(0, width - bar), height, SWP_NOZORDER | SWP_NOACTIVATE);
    if (!state)
        return;
    SetWindowPos(state->bar, nullptr, left + std::max(0, width - bar), top, bar, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    state->page = -1;
    KeepInStep(pane, *state);
}

bool ConsolePaneScrolled(HWND pane, WPARAM wParam, LPARAM lParam)
{
    TPaneBar* state = BarOf(pane);
    if (!state || reinterpret_cast<HWND>(lParam) != state->bar)
        return false;
    const int first = int(SendMessageW(pane, EM_GETFIRSTVISIBLELINE, 0, 0));
    switch (LOWORD(wParam)) {
    case SB_LINEUP:
    case SB_LINEDOWN:
    case SB_PAGEUP:
    case SB_PAGEDOWN:
        SendMessageW(pane, EM_SCROLL, LOWORD(wParam), 0);
        break;
    case SB_TOP:
        SendMessageW(pane, EM_LINESCROLL, 0, -first);
        break;
    case SB_BOTTOM:
        SendMessageW(pane, EM_LINESCROLL, 0, SendMessageW(pane, EM_GETLINECOUNT, 0, 0));
        break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
        // The track position in full: the message's own is 16 bits.
        SCROLLINFO info{sizeof info, SIF_TRACKPOS, 0, 0, 0, 0, 0};
        GetScrollInfo(state->bar, SB_CTL, &info);
        SendMessageW(pane, EM_LINESCROLL, 0, info.nTrackPos - first);
        break;
    }
    default:
        break;
    }
    return true;
}

HWND ConsolePaneBar(HWND pane)
{
    const TPaneBar* state = BarOf(pane);
    return state ? state->bar : nullptr;
}

void AppendWideToConsolePane(HWND pane, const std::wstring& text)
{
    // At the end, whatever the caret.
    const int end = GetWindowTextLengthW(pane);
    SendMessageW(pane, EM_SETSEL, WPARAM(end), LPARAM(end));
    SendMessageW(pane, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(pane, EM_SCROLLCARET, 0, 0);
}

void AppendToConsolePane(HWND pane, std::string_view text)
{
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    AppendWideToConsolePane(pane, orb::win::WidenAnsi(lines));
}

int CALLBACK ConsolePaneWordBreak(LPWSTR text, int at, int length, int code)
{
    const auto space = [&](int i) { return text[i] == L' '; };
    at = at < 0 ? 0 : at > length ? length : at;
    switch (code) {
    case WB_ISDELIMITER:
        return at < length && space(at);
    case WB_LEFT:
        // The start of the word before `at`, not `at` itself: the control
        // asks again from there for an earlier break.
        while (at > 0 && space(at - 1))
            --at;
        while (at > 0 && !space(at - 1))
            --at;
        return at;
    case WB_RIGHT:
        while (at < length && !space(at))
            ++at;
        while (at < length && space(at))
            ++at;
        return at;
    default:
        return 0;
    }
}
