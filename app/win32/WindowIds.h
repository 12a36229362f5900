// How the main window and its controls are told apart: the window's class,
// and each control's identifier. Start is the window's default button and
// answers Enter, so it takes the dialog's IDOK; every other control is
// numbered after its place in the description. Whoever looks at the window
// from outside (the wine rigs' probe) finds it and its controls by these.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/WindowDescription.h"

#include <string_view>

namespace orb::window {

constexpr wchar_t kMainWindowClass[] = L"TForm1";
constexpr int kFirstControlId = 100;

// 0 for a name the description does not have.
constexpr int ControlId(std::string_view name)
{
    if (name == "Button1")
        return IDOK;
    int index = 0;
    for (const TControlDescription& control : kControls) {
        if (name == control.name)
            return kFirstControlId + index;
        ++index;
    }
    return 0;
}

// The described control with identifier `id`; nullptr for none.
constexpr const TControlDescription* ControlOfId(int id)
{
    for (const TControlDescription& control : kControls)
        if (ControlId(control.name) == id)
            return &control;
    return nullptr;
}

}  // namespace orb::window
