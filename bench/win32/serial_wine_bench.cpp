// The serial event monitor's calls under wine, without a window: which part
// of the processor time of a run goes where. Run by serial_wine_bench.sh,
// which feeds the port from a pseudo-terminal and reads the process's time.
//
//   serial_wine_bench COMn SECONDS MODE
//
// MODE
//   monitor  the window's port: TComm with all nine events, OnRxChar reading
//            what waits, every wake-up handed to the UI thread (a message
//            loop woken by PostMessage, as the window's)
//   raw      the monitor's system calls alone on one thread: an overlapped
//            WaitCommEvent on the narrowed mask, then ClearCommError and
//            ReadFile, no hand-over
//   idle     the window's port open, nothing arriving (the feeder is silent)
//   pane     monitor, with what comes going through the window's console
//            intake into the window's pane (needs an X server), and the UI
//            thread's busy share; at the end the pane and what waits are
//            compared with what came
//
// Prints "measuring" when the port is open and the count starts, and at the
// end one line: wake-ups, those with nothing to read, bytes read.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "bench/win32/BenchPane.h"
#include "bench/win32/BenchPort.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {


void Measuring()
{
    std::printf("measuring\n");
    std::fflush(stdout);
}

void PrintCounts(const Counts& counts, double seconds)
{
    std::printf("wake-ups %ld (%.0f/s), with nothing to read %ld, bytes %lld (%.0f/s)\n", counts.wakeUps,
                double(counts.wakeUps) / seconds, counts.empty, counts.bytes, double(counts.bytes) / seconds);
    std::fflush(stdout);
}

LRESULT CALLBACK LoopWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kWakeMessage) {
        orb::ui::ProcessPending();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void CALLBACK EndOfRun(HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(0); }

int Monitor(const std::string& port, int seconds, bool withPane)
{
    HWND window = nullptr;
    if (withPane) {
        if (!MakeBenchPane()) {
            std::fprintf(stderr, "no window (is there an X server?)\n");
            return 1;
        }
    } else {
        WNDCLASSW type{};
        type.lpfnWndProc = LoopWindow;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"SerialWineBench";
        RegisterClassW(&type);
        window = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance,
                                 nullptr);
        orb::ui::BindToCurrentThread();
        orb::ui::SetWakeHandler([window] { PostMessageW(window, kWakeMessage, 0, 0); });
    }

    Counts counts;
    std::string came;
    std::function<void(std::string_view)> toPane;
    if (withPane)
        toPane = [&came](std::string_view text) {
            came += text;
            HeldToPane(text);
        };
    if (!OpenWindowPort(port, counts, toPane))
        return 1;
    Measuring();
    const double cpu0 = UiThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    SetTimer(nullptr, 0, UINT(seconds) * 1000, EndOfRun);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    const double cpu = UiThreadCpuMs() - cpu0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PrintCounts(counts, elapsed);
    std::printf("UI thread busy %.1f %% (%.0f ms CPU over %.0f ms wall)\n", cpu / elapsed / 10, cpu,
                elapsed * 1000);
    std::printf("monitor narrowed to 0x%lx\n", (unsigned long)CloseWindowPort());
    int result = 0;
    if (withPane) {
        const bool exact = PaneAndWaiting() == came;
        std::printf("pane and what waits %s what came\n", exact ? "exactly" : "DIFFER FROM");
        result = exact ? 0 : 1;
        DestroyWindow(BenchFrame());
    }
    orb::ui::SetWakeHandler(nullptr);
    orb::ui::Shutdown();
    if (window)
        DestroyWindow(window);
    return result;
}

int Raw(const std::string& port, int seconds, DWORD mask, DWORD pauseMs)
{
    const std::wstring name = L"\\\\.\\" + std::wstring(port.begin(), port.end());
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "%s did not open (error %lu)\n", port.c_str(), GetLastError());
        return 1;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    SetCommState(h, &dcb);
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(h, &timeouts);
    SetCommMask(h, mask);
    OVERLAPPED wait{};
    wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<char> buffer(4096);
    Counts counts;
    std::map<DWORD, long> masks;
    Measuring();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        DWORD events = 0;
        if (!WaitCommEvent(h, &events, &wait)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                std::fprintf(stderr, "WaitCommEvent failed (error %lu)\n", GetLastError());
                return 1;
            }
            const DWORD left = DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         end - std::chrono::steady_clock::now())
                                         .count());
            if (WaitForSingleObject(wait.hEvent, left) != WAIT_OBJECT_0)
                break;
        }
        ResetEvent(wait.hEvent);
        ++counts.wakeUps;
        ++masks[events];
        if (events == 0 && pauseMs > 0)
            Sleep(pauseMs);
        DWORD errors = 0;
        COMSTAT stat{};
        ClearCommError(h, &errors, &stat);
        if (stat.cbInQue == 0)
            ++counts.empty;
        DWORD waiting = stat.cbInQue;
        while (waiting > 0) {
            DWORD got = 0;
            if (!ReadFile(h, buffer.data(), std::min<DWORD>(waiting, 4096), &got, &read) &&
                GetLastError() == ERROR_IO_PENDING)
                GetOverlappedResult(h, &read, &got, TRUE);
            if (got == 0)
                break;
            counts.bytes += got;
            waiting -= got;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PrintCounts(counts, elapsed);
    for (const auto& [events, times] : masks)
        std::printf("events 0x%lx: %ld\n", events, times);
    SetCommMask(h, 0);
    CancelIo(h);
    CloseHandle(wait.hEvent);
    CloseHandle(read.hEvent);
    CloseHandle(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: serial_wine_bench COMn SECONDS monitor|raw|idle|pane\n");
        return 2;
    }
    const std::string port = argv[1];
    const int seconds = std::atoi(argv[2]);
    const std::string mode = argv[3];
    if (mode == "monitor" || mode == "idle" || mode == "pane")
        return Monitor(port, seconds, mode == "pane");
    // What the monitor ends with on a port without modem lines, or the
    // mask given after the mode (raw:0x1).
    if (mode == "raw")
        return Raw(port, seconds, EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_ERR | EV_BREAK, 0);
    if (mode.rfind("raw:", 0) == 0) {
        char* rest = nullptr;
        const DWORD mask = DWORD(std::strtoul(mode.c_str() + 4, &rest, 16));
        return Raw(port, seconds, mask, *rest == ':' ? DWORD(std::strtoul(rest + 1, nullptr, 10)) : 0);
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
