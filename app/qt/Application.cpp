/*
 * Turns exceptions that escape a handler into error boxes captioned with the application name,
 * which is kept in Qt alone and crosses to std::string in the local 8-bit encoding.
 */
#include "app/qt/Application.h"

#include "app/qt/MessageBox.h"
#include "app/WindowDescription.h"
#include "platform/Exception.h"

#include <QCoreApplication>
#include <QString>

std::string ApplicationTitleFromPath(const std::string& programPath)
{
    return orb::window::ApplicationTitleFromFileName(programPath);
}

std::string ApplicationTitle()
{
    return QCoreApplication::applicationName().toLocal8Bit().toStdString();
}

void InitApplicationTitle()
{
    QCoreApplication::setApplicationName(QString::fromLocal8Bit(
        ApplicationTitleFromPath(QCoreApplication::applicationFilePath().toLocal8Bit().toStdString())));
}

void ShowErrorBox(std::exception_ptr error)
{
    std::string text;
    try {
        // Rethrowing is how the type behind an exception_ptr is found, so `error` must not be
        // null.
        std::rethrow_exception(error);
    } catch (const orb::Exception& e) {
        text = e.Message();
    } catch (...) {
        // Only the program's own failures carry a text for the operator.
    }
    // Reached with an empty `text` for foreign exceptions, so those still show a box.
    ShowMessageBox(text, ApplicationTitle(), TMessageIcon::miStop);
}

void RunGuarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        ShowErrorBox(std::current_exception());
    }
}
