// Program entry: no arguments, exit code 0 whatever happens. A failure while
// the window is being created is shown in the standard error box and ends
// the program before the window appears.
#include "app/qt/Application.h"
#include "app/qt/QtUiLoop.h"
#include "app/qt/Unit1.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv)
{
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
