// Program entry on Windows: no arguments, exit code 0 whatever happens. A
// failure while the window is being created (the TFTP port taken) is shown
// in the standard error box and ends the program before the window appears.
#include "app/win32/Unit1.h"

#include "platform/Exception.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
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
