// Program entry on Windows: no arguments, exit code 0 whatever happens. A
// failure while the window is being created (the TFTP port taken) is shown
// in the standard error box and ends the program before the window appears.
#include "app/win32/Unit1.h"

#include "platform/Exception.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <system_error>

namespace {

// A program started in its own folder (the Start-menu shortcut starts it
// there, and Program Files is no place for images) works in the user's
// Documents\Orbeline instead, made when missing. Started anywhere else, it
// works where it was started, as it always has.
void LeaveProgramFolder()
{
    wchar_t program[MAX_PATH] = {};
    if (!GetModuleFileNameW(nullptr, program, MAX_PATH))
        return;
    std::error_code error;
    if (!std::filesystem::equivalent(std::filesystem::path(program).parent_path(),
                                     std::filesystem::current_path(error), error))
        return;
    PWSTR documents = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_CREATE, nullptr, &documents)))
        return;
    const std::filesystem::path folder = std::filesystem::path(documents) / L"Orbeline";
    CoTaskMemFree(documents);
    std::filesystem::create_directories(folder, error);
    if (!error)
        std::filesystem::current_path(folder, error);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    LeaveProgramFolder();
    try {
        TForm1 form(instance, TStartupSources::System());
        form.Show();
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Tab, the arrow keys and Enter (Start) as in a dialog.
            if (!form.Closed() && IsDialogMessageW(form.Handle, &message))
                continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    } catch (const orb::Exception& error) {
        ShowErrorBox(error.Message());
    } catch (...) {
        ShowErrorBox("");
    }
    return 0;
}
