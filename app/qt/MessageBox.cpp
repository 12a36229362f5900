/*
 * Shows a box in one of three ways: waiting in a nested event loop, asking a modal question, or
 * queueing a box that nobody waits for. Each consults the shared hook when its box is due, and a
 * hook that is set answers in place of Qt.
 */
#include "app/qt/MessageBox.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>

namespace {

TMessageBoxHook& Hook()
{
    static TMessageBoxHook hook;
    return hook;
}

QMessageBox::Icon BoxIcon(TMessageIcon icon)
{
    return icon == TMessageIcon::miStop ? QMessageBox::Critical : QMessageBox::Information;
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
    // No owner window, and not modal: the main window stays usable while
    // the box waits (Console Monitor, the pane, copying its text), which
    // is where the operator looks for why a run failed.
    QMessageBox box(BoxIcon(icon), QString::fromLocal8Bit(caption), QString::fromLocal8Bit(text),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    // Emitted for OK and for closing the box alike, so either ends the wait.
    QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    box.show();
    loop.exec(QEventLoop::DialogExec);
    return kMessageBoxOk;
}

bool AskYesNo(const std::string& text, const std::string& caption)
{
    if (Hook())
        return Hook()(text, caption, TMessageIcon::miQuestion) == kMessageBoxYes;
    QMessageBox box(QMessageBox::Warning, QString::fromLocal8Bit(caption), QString::fromLocal8Bit(text),
                    QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    // Only Yes gives true; dismissing the box with Escape counts as No.
    return box.exec() == QMessageBox::Yes;
}

void ShowNotice(const std::string& text, const std::string& caption, TMessageIcon icon)
{
    // Queued even from the UI thread, so the caller goes on before the box appears. The lambda
    // copies the strings because the caller's may be gone by then.
    QMetaObject::invokeMethod(
        qApp,
        [text, caption, icon] {
            if (Hook()) {
                Hook()(text, caption, icon);
                return;
            }
            auto* box = new QMessageBox(BoxIcon(icon), QString::fromLocal8Bit(caption),
                                        QString::fromLocal8Bit(text), QMessageBox::Ok);
            // No pointer is kept, so closing the box must free it.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::NonModal);
            box->show();
        },
        Qt::QueuedConnection);
}
