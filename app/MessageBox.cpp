#include "app/MessageBox.h"

#include <QMessageBox>
#include <QString>

namespace {

TMessageBoxHook& Hook()
{
    static TMessageBoxHook hook;
    return hook;
}

}  // namespace

void SetMessageBoxHook(TMessageBoxHook hook)
{
    Hook() = std::move(hook);
}

int ShowMessageBox(const std::string& text, const std::string& caption, TMessageIcon icon)
{
    if (Hook())
        return Hook()(text, caption, icon);
    // No owner window: the box stands on its own like the outcome boxes of a
    // run, and stays usable while the main window is disabled.
    QMessageBox box(icon == TMessageIcon::miStop ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromLocal8Bit(caption), QString::fromLocal8Bit(text), QMessageBox::Ok);
    box.exec();
    return kMessageBoxOk;
}
