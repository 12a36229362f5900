// The console pane's append under wine, call by call, against the size of
// the pane's text (pane_calls_bench.sh starts it on an X server):
//
//   pane_calls_bench KILOBYTES own|system shown|hidden|bare|edit
//
// Fills the window's pane with the flood's lines in the window's appends
// (what 200 ms of the 11,520 bytes/s line brings, 2,304 bytes) up to
// KILOBYTES, and prints for every 115 KB (ten seconds of the line) the least
// and the median time of each call of the append and of the paint after it.
// own     the pane's word breaking (the window's)
// system  the edit control's own word breaking
// shown   the window's pane with its own scroll bar beside it
// hidden  the pane not shown: what drawing costs inside the append
// bare    shown, no scroll bar shown: what the scroll bar costs
// edit    shown, with the edit control's own scroll bar instead
#include "bench/win32/BenchPane.h"

#include "platform/WinText.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kAppend = 2304;
constexpr std::size_t kBand = 115 * 1024;

double NowMs()
{
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return double(count.QuadPart) * 1000 / double(frequency.QuadPart);
}

void Pump()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pane_calls_bench KILOBYTES own|system shown|hidden|bare|edit\n");
        return 2;
    }
    const std::size_t total = std::size_t(std::atol(argv[1])) * 1024;
    const std::string breaking = argv[2];
    const std::string shown = argv[3];
    if (!MakeBenchPane(shown == "bare" ? TBenchBar::none : shown == "edit" ? TBenchBar::edit : TBenchBar::own)) {
        std::fprintf(stderr, "no window (is there an X server?)\n");
        return 1;
    }
    const HWND pane = BenchPaneWindow();
    if (breaking == "system")
        SendMessageW(pane, EM_SETWORDBREAKPROC, 0, 0);
    if (shown == "hidden")
        ShowWindow(pane, SW_HIDE);

    Pump();

    const char* names[] = {"length", "select end", "replace", "scroll caret", "paint"};
    std::array<std::vector<double>, 5> times;
    std::printf("pane %s, word breaking %s: least / median ms per append of %zu bytes\n", shown.c_str(),
                breaking.c_str(), kAppend);
    std::printf("%7s", "KB");
    for (const char* name : names)
        std::printf(" %15s", name);
    std::printf("\n");
    std::size_t filled = 0, band = kBand;
    unsigned n = 0;
    while (filled < total) {
        std::string text;
        while (text.size() < kAppend)
            text += BenchLogLine(n++, double(filled + text.size()) / 11520);
        std::string lines;
        for (const char c : text) {
            if (c == '\n')
                lines += '\r';
            lines += c;
        }
        const std::wstring wide = orb::win::WidenAnsi(lines);
        // AppendToConsolePane's calls, one by one.
        const double t0 = NowMs();
        const int end = GetWindowTextLengthW(pane);
        const double t1 = NowMs();
        SendMessageW(pane, EM_SETSEL, WPARAM(end), LPARAM(end));
        const double t2 = NowMs();
        SendMessageW(pane, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(wide.c_str()));
        const double t3 = NowMs();
        SendMessageW(pane, EM_SCROLLCARET, 0, 0);
        const double t4 = NowMs();
        UpdateWindow(pane);
        const double t5 = NowMs();
        Pump();
        const double stamps[] = {t0, t1, t2, t3, t4, t5};
        for (std::size_t i = 0; i < times.size(); ++i)
            times[i].push_back(stamps[i + 1] - stamps[i]);
        filled += text.size();
        if (filled >= band || filled >= total) {
            std::printf("%7zu", filled / 1024);
            for (std::vector<double>& each : times) {
                std::sort(each.begin(), each.end());
                std::printf(" %7.2f/%7.2f", each.front(), each[each.size() / 2]);
                each.clear();
            }
            std::printf("\n");
            std::fflush(stdout);
            band += kBand;
        }
    }
    DestroyWindow(BenchFrame());
    return 0;
}
