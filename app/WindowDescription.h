// The main window as both screens draw it: the Qt window on Linux and the
// Win32 window on Windows read their texts, places, sizes and fonts from
// here, so the two cannot drift apart.
//
// Plain constants, no toolkit. Places and sizes are pixels of the client area
// at 96 pixels per inch, where the window's font has dialog base units of 6
// by 13 pixels; a screen at another density scales them with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orb::window {

enum class TControlKind {
    ckLabel,
    ckList,      // editable drop-down list
    ckEdit,
    ckButton,
    ckProgress,
    ckMemo,      // the console pane
    ckCheckBox,
};

enum class TFontRole {
    frWindow,
    frStart,
    frExit,
};

struct TFontDescription {
    const char* family;
    int pixelHeight;  // character height at 96 dpi (the em, without internal leading)
    bool ansiCharset;
};

constexpr TFontDescription kFonts[] = {
    {"MS Sans Serif", 11, false},    // 8 points
    {"Times New Roman", 32, true},   // 24 points
    {"Times New Roman", 24, true},   // 18 points
};

constexpr const TFontDescription& Font(TFontRole role) { return kFonts[std::size_t(role)]; }

constexpr int kNoTabStop = -1;

struct TControlDescription {
    const char* name;
    TControlKind kind;
    int left;
    int top;
    int width;
    int height;
    int tabOrder;  // kNoTabStop: the control has no place in the sequence
    bool tabStop;
    const char* text;
    TFontRole font;
};

// In the order the window declares its members.
constexpr TControlDescription kControls[] = {
    {"ComboBox1", TControlKind::ckList, 120, 16, 65, 21, 0, true, "", TFontRole::frWindow},
    {"Label1", TControlKind::ckLabel, 26, 20, 87, 13, kNoTabStop, false, "RS-232 COM port:", TFontRole::frWindow},
    {"Button1", TControlKind::ckButton, 40, 144, 185, 49, 1, true, "Start", TFontRole::frStart},
    {"ProgressBar1", TControlKind::ckProgress, 0, 202, 361, 33, 2, false, "", TFontRole::frWindow},
    {"Memo1", TControlKind::ckMemo, 0, 248, 361, 249, 3, true, "", TFontRole::frWindow},
    {"Label3", TControlKind::ckLabel, 64, 84, 49, 13, kNoTabStop, false, "Password:", TFontRole::frWindow},
    {"Edit2", TControlKind::ckEdit, 120, 80, 121, 21, 4, true, "tovel", TFontRole::frWindow},
    {"ComboBox2", TControlKind::ckList, 120, 112, 129, 21, 5, true, "", TFontRole::frWindow},
    {"Label5", TControlKind::ckLabel, 32, 116, 82, 13, kNoTabStop, false, "Local IP address:", TFontRole::frWindow},
    {"Edit1", TControlKind::ckEdit, 120, 48, 121, 21, 6, true, "tovel", TFontRole::frWindow},
    {"Label2", TControlKind::ckLabel, 64, 52, 51, 13, kNoTabStop, false, "Username:", TFontRole::frWindow},
    {"CheckBox1", TControlKind::ckCheckBox, 208, 16, 97, 17, 7, true, "Console Monitor", TFontRole::frWindow},
    {"Button2", TControlKind::ckButton, 240, 144, 75, 49, 8, true, "Exit", TFontRole::frExit},
};

// The description of the control named `name`; the program stops at
// compile time (constexpr use) or throws for a name that is not there.
constexpr const TControlDescription& Control(std::string_view name)
{
    for (const TControlDescription& control : kControls)
        if (name == control.name)
            return control;
    throw "no such control";
}

// The tab sequence, by name: the console pane only while shown.
constexpr const char* kTabSequence[] = {
    "ComboBox1", "Button1", "Memo1", "Edit2", "ComboBox2", "Edit1", "CheckBox1", "Button2",
};

constexpr const char* kLayoutCaption = "Orbeline Update Tool";
constexpr int kClientWidth = 361;
constexpr int kClientHeight = 236;
// Outer heights, frame and title bar included, with and without the pane.
constexpr int kHeightWithConsole = 525;
constexpr int kHeightWithoutConsole = 265;
constexpr int kLayoutDpi = 96;
constexpr int kProgressMaximum = 100;
// The height of an entry of either drop-down list, open.
constexpr int kListItemHeight = 13;

// The outcome boxes of a run.
constexpr const char* kCompleteCaption = "Infomation";
constexpr const char* kFailedCaption = "ERROR";

// "Orbeline Update Tool YYMMDD" for the day this program was built.
std::string BuildCaption();

// The application title (caption of error boxes, notices and the stop
// question): the program file's name up to its first full stop, the first
// letter as the file has it and every later one in lower case; the folders
// before the name, with '/' or a backslash, are left out.
// "C:\Tools\orbeline-update.exe" gives "orbeline-update".
std::string ApplicationTitleFromFileName(std::string_view path);

}  // namespace orb::window
