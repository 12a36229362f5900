// Helpers for programs that drive a window in the event loop, tests and
// benchmarks alike: a free port for its TFTP server, start-up sources, and a
// way to run the loop until something holds.
#pragma once

#include "app/qt/Unit1.h"
#include "testsupport/FreeUdpPort.h"

#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using orb::test::FreeUdpPort;

TStartupSources Sources(std::vector<std::string> ports, std::vector<std::string> addresses,
                        std::string caption = "Orbeline Update Tool 100623")
{
    TStartupSources sources;
    sources.serialPorts = [ports] { return ports; };
    sources.localAddresses = [addresses] { return addresses; };
    sources.caption = [caption] { return caption; };
    sources.tftpPort = FreeUdpPort();
    // The last inputs in a file of the test's own, never the user's; the
    // files go when the test program ends.
    static struct TSettingsFiles {
        std::vector<std::string> made;
        ~TSettingsFiles()
        {
            for (const std::string& file : made)
                std::filesystem::remove(file);
        }
    } files;
    sources.settingsFile = (std::filesystem::temp_directory_path() /
                            ("orb-window-test-" + std::to_string(getpid()) + "-" +
                             std::to_string(files.made.size()) + ".ini"))
                               .string();
    std::filesystem::remove(sources.settingsFile);
    files.made.push_back(sources.settingsFile);
    return sources;
}

// Runs the event loop until `done` holds; false when it did not within a
// generous limit.
bool RunLoopUntil(const std::function<bool()>& done, int limitMs = 20000)
{
    // A loop of its own: QApplication::quit asks every window to close
    // first, and a window busy with a run refuses.
    QEventLoop loop;
    QTimer poll;
    bool timedOut = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        timedOut = true;
        loop.quit();
    });
    limit.start(limitMs);
    if (!done())
        loop.exec();
    return !timedOut && done();
}

}  // namespace
