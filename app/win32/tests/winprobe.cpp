// orbeline-winprobe: looks at the running window program (orbeline-update.exe)
// from outside, through the Win32 API, and prints what a user sees of it.
// The wine rigs beside it (app/win32/tests/*.sh) run it in the program's own
// wine prefix; the program itself carries nothing for them.
//
//   orbeline-winprobe [--within SECONDS --until REGEX] QUERY [CONTROL]
//
//   window          "shown CAPTION" or "hidden CAPTION"; nothing while the
//                   program has no main window
//   places          the density ("dpi N"), the client area ("client W H"),
//                   each control's rectangle in the client area ("control
//                   NAME LEFT TOP WIDTH HEIGHT shown|hidden"), each label's
//                   text width in its described font ("text width NAME N")
//                   and the inputs' texts ("text NAME TEXT"; never the
//                   password)
//   text CONTROL    a control's text; the password box is refused
//   focus           the control holding the keyboard focus, by name;
//                   "elsewhere" (a box, another window) or "none"
//   outer-height    the main window's height, frame and title bar included
//   boxes           one line per message box of the program on the screen,
//                   "CAPTION|TEXT", the text's line breaks as "\n"
//
// Controls are named as the window description names them (ComboBox1,
// Memo1...). With --until the query is asked again every 100 ms until a line
// of its answer matches the extended regular expression; that line is
// printed. Exit codes: 0 answered (or matched), 1 no match within SECONDS
// (10 unless given; the last answer goes to standard error), 2 a wrong
// command line, 3 the program has no main window (without --until).
#include "app/WindowDescription.h"
#include "app/win32/WindowIds.h"
#include "platform/WinText.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orb::win::Narrow;
using orb::window::TControlDescription;
using orb::window::TControlKind;

constexpr wchar_t kProgram[] = L"orbeline-update.exe";
constexpr wchar_t kBoxClass[] = L"#32770";
// The text of a standard message box sits in the static control with this
// identifier.
constexpr int kBoxTextId = 0xFFFF;
// A program busy for longer than this is reported as not answering.
constexpr UINT kAnswerMs = 5000;

struct TProgramWindows {
    HWND main = nullptr;
    std::vector<HWND> boxes;
};

std::wstring Lower(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
    return text;
}

bool IsProgram(DWORD process)
{
    static std::map<DWORD, bool> known;
    if (const auto found = known.find(process); found != known.end())
        return found->second;
    bool program = false;
    if (HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process)) {
        wchar_t path[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (QueryFullProcessImageNameW(handle, 0, path, &size)) {
            std::wstring name(path, size);
            name.erase(0, name.find_last_of(L"\\/") + 1);
            program = Lower(name) == kProgram;
        }
        CloseHandle(handle);
    }
    known[process] = program;
    return program;
}

std::wstring ClassOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, int(std::size(name)));
    return name;
}

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM found)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (!IsProgram(process))
        return TRUE;
    auto& windows = *reinterpret_cast<TProgramWindows*>(found);
    const std::wstring kind = ClassOf(window);
    if (kind == orb::window::kMainWindowClass && !windows.main)
        windows.main = window;
    else if (kind == kBoxClass && IsWindowVisible(window))
        windows.boxes.push_back(window);
    return TRUE;
}

TProgramWindows FindProgram()
{
    TProgramWindows windows;
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// A control's text as its window procedure gives it: across processes the
// system's own copy of a window's text is not what an edit box holds.
std::string ControlText(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &length))
        return "(not answering)";
    std::wstring text(std::size_t(length) + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, kAnswerMs, &got))
        return "(not answering)";
    text.resize(std::min(std::size_t(got), text.size()));
    // Line ends as '\n', as the rigs read lines.
    std::wstring lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n'))
            lines += text[i];
    return Narrow(lines);
}

HWND Control(HWND main, const TControlDescription& control)
{
    return GetDlgItem(main, orb::window::ControlId(control.name));
}

// The window's density; GetDpiForWindow may not see into another process,
// the window's screen then tells.
int DpiOf(HWND main)
{
    if (const UINT dpi = GetDpiForWindow(main))
        return int(dpi);
    HDC dc = GetDC(main);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(main, dc);
    return dpi;
}

// The text's width in the font the description gives the control, at
// `dpi`: a font handle does not cross processes, so the described font is
// made here.
int DescribedTextWidth(const TControlDescription& control, const std::string& text, int dpi)
{
    const orb::window::TFontDescription& font = orb::window::Font(control.font);
    LOGFONTW log{};
    log.lfHeight = -MulDiv(font.pixelHeight, dpi, orb::window::kLayoutDpi);
    log.lfWeight = FW_NORMAL;
    log.lfCharSet = font.ansiCharset ? ANSI_CHARSET : DEFAULT_CHARSET;
    const std::wstring family = orb::win::Widen(font.family);
    wcsncpy(log.lfFaceName, family.c_str(), LF_FACESIZE - 1);
    HFONT made = CreateFontIndirectW(&log);
    HDC dc = GetDC(nullptr);
    const HGDIOBJ previous = SelectObject(dc, made);
    const std::wstring wide = orb::win::Widen(text);
    SIZE size{};
    GetTextExtentPoint32W(dc, wide.c_str(), int(wide.size()), &size);
    SelectObject(dc, previous);
    ReleaseDC(nullptr, dc);
    DeleteObject(made);
    return size.cx;
}

std::string Places(HWND main)
{
    std::ostringstream out;
    const int dpi = DpiOf(main);
    RECT client{};
    GetClientRect(main, &client);
    out << "dpi " << dpi << "\nclient " << client.right << ' ' << client.bottom << '\n';
    for (const TControlDescription& control : orb::window::kControls) {
        HWND window = Control(main, control);
        if (!window)
            continue;
        RECT rect{};
        GetWindowRect(window, &rect);
        MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&rect), 2);
        out << "control " << control.name << ' ' << rect.left << ' ' << rect.top << ' ' << rect.right - rect.left
            << ' ' << rect.bottom - rect.top << ' ' << (IsWindowVisible(window) ? "shown" : "hidden") << '\n';
        if (control.kind == TControlKind::ckLabel)
            out << "text width " << control.name << ' ' << DescribedTextWidth(control, ControlText(window), dpi)
                << '\n';
    }
    for (const char* name : {"ComboBox1", "ComboBox2", "Edit1"})
        out << "text " << name << ' ' << ControlText(GetDlgItem(main, orb::window::ControlId(name))) << '\n';
    return out.str();
}

std::string Focus(HWND main)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info) || !info.hwndFocus)
        return "none";
    // The edit field inside a drop-down list holds the focus for the list.
    HWND window = info.hwndFocus;
    while (window && GetAncestor(window, GA_PARENT) != main)
        window = GetAncestor(window, GA_PARENT);
    const TControlDescription* control = window ? orb::window::ControlOfId(GetDlgCtrlID(window)) : nullptr;
    return control ? control->name : "elsewhere";
}

std::string Boxes(const std::vector<HWND>& boxes)
{
    std::string lines;
    for (HWND box : boxes) {
        HWND text = GetDlgItem(box, kBoxTextId);
        std::string said = text ? ControlText(text) : std::string();
        std::string flat;
        for (const char c : said)
            flat += c == '\n' ? std::string("\\n") : std::string(1, c);
        lines += ControlText(box) + "|" + flat + "\n";
    }
    return lines;
}

struct TQuery {
    std::string name;
    std::string control;
};

// The answer, or nothing when the program has no main window and the query
// needs one.
std::optional<std::string> Ask(const TQuery& query)
{
    const TProgramWindows windows = FindProgram();
    if (query.name == "boxes")
        return Boxes(windows.boxes);
    if (!windows.main)
        return query.name == "window" ? std::optional<std::string>("") : std::nullopt;
    if (query.name == "window")
        return std::string(IsWindowVisible(windows.main) ? "shown " : "hidden ") + ControlText(windows.main) + "\n";
    if (query.name == "places")
        return Places(windows.main);
    if (query.name == "focus")
        return Focus(windows.main) + "\n";
    if (query.name == "outer-height") {
        RECT outer{};
        GetWindowRect(windows.main, &outer);
        return std::to_string(outer.bottom - outer.top) + "\n";
    }
    // text
    return ControlText(GetDlgItem(windows.main, orb::window::ControlId(query.control))) + "\n";
}

void Print(FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int Usage(const std::string& problem)
{
    Print(stderr, "orbeline-winprobe: " + problem +
                      "\nusage: orbeline-winprobe [--within SECONDS --until REGEX] "
                      "window|places|text CONTROL|focus|outer-height|boxes\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // Rectangles in the window's own pixels, whatever the density.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // The rigs read lines ending in '\n' alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(Narrow(argv[i]));
    double within = 10;
    std::optional<std::regex> until;
    std::size_t at = 0;
    try {
        for (; at + 1 < args.size() && args[at].rfind("--", 0) == 0; at += 2) {
            if (args[at] == "--within")
                within = std::stod(args[at + 1]);
            else if (args[at] == "--until")
                until.emplace(args[at + 1], std::regex::extended);
            else
                return Usage("unknown option " + args[at]);
        }
    } catch (const std::exception&) {
        return Usage("a bad value after " + args[at]);
    }
    if (at >= args.size())
        return Usage("no query");
    TQuery query{args[at], at + 1 < args.size() ? args[at + 1] : ""};
    static const char* const kQueries[] = {"window", "places", "text", "focus", "outer-height", "boxes"};
    if (std::find_if(std::begin(kQueries), std::end(kQueries), [&](const char* q) { return query.name == q; }) ==
        std::end(kQueries))
        return Usage("unknown query " + query.name);
    if (query.name == "text") {
        if (!orb::window::ControlId(query.control))
            return Usage("text of which control? not '" + query.control + "'");
        // What the operator types there is not for any report.
        if (query.control == "Edit2")
            return Usage("the password box's text is not read");
    }

    if (!until) {
        const std::optional<std::string> answer = Ask(query);
        if (!answer) {
            Print(stderr, "orbeline-winprobe: orbeline-update.exe has no main window\n");
            return 3;
        }
        Print(stdout, *answer);
        return 0;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(within);
    std::string last = "(no main window)\n";
    for (;;) {
        if (const std::optional<std::string> answer = Ask(query)) {
            last = *answer;
            std::istringstream lines(last);
            for (std::string line; std::getline(lines, line);) {
                if (std::regex_search(line, *until)) {
                    Print(stdout, line + "\n");
                    return 0;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ostringstream said;
    said << "orbeline-winprobe: no line of '" << query.name << "' matched within " << within << " s; it said:\n"
         << last;
    Print(stderr, said.str());
    return 1;
}
