// Program entry: no arguments, exit code 0 whatever happens. A failure while
// the window is being created is shown in the standard error box and ends
// the program before the window appears.
#include "app/qt/Application.h"
#include "app/qt/QtUiLoop.h"
#include "app/qt/Unit1.h"
#include "platform/SysInfo.h"
#include "platform/WorkFolder.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    // The one argument: what the package's tools and a support call ask.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(orb::VersionLine("orbeline-update").c_str(), stdout);
        return 0;
    }
    // Started from the menu, in the home folder: the images go elsewhere.
    std::string problem;
    orb::EnterWorkFolder(problem);
    if (!problem.empty())
        std::fprintf(stderr, "orbeline-update: stays in the folder it was started in: %s\n", problem.c_str());
    QApplication application(argc, argv);
    InitApplicationTitle();
    QtUiLoop uiLoop;
    try {
        auto form = std::make_unique<TForm1>();
        form->show();
        QApplication::exec();
    } catch (...) {
        ShowErrorBox(std::current_exception());
    }
    return 0;
}
