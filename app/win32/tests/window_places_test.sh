#!/usr/bin/env bash
# The Windows window under wine on a private X server: every control inside
# the client area and clear of the others (read from outside by the probe,
# winprobe.cpp), each label wide enough for its text and beside its input,
# Tab, Shift+Tab and Ctrl+Tab leaving the console pane, the client area, the
# unfolding of the console pane, the window manager hints, a picture of each
# state, Enter starting a run (Start is the default button), and Exit ending
# the program with exit code 0.
#   window_places_test.sh PROGRAM.exe DOCS_DIR BUILD_DIR [DPI]
# At a DPI other than 96 (144 is 150%) the client area grows with it and the
# controls keep to it. The pictures (at 96 only) go to BUILD_DIR,
# or to DOCS_DIR when ORB_UPDATE_SCREENSHOT=1.
set -euo pipefail

program=$(readlink -f "$1")
docs=$2
build=$3
dpi=${4:-96}

. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
x11_enter_netns "$0" "$@"
out=$build
[ "${ORB_UPDATE_SCREENSHOT:-0}" = 1 ] && out=$docs
mkdir -p "$out"
x11_start_display
x11_start_wm
wine_start_prefix

if [ "$dpi" != 96 ]; then
  wine_run reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
fi

cd "$x11_work"
wine_launch "$program"
wine_wait_window
wid=$wine_wid
places=$(wine_probe places)

grep -q "^dpi $dpi\$" <<<"$places" || fail "not at $dpi dpi: $(grep '^dpi' <<<"$places")"
# The client area scaled as the system scales (MulDiv: halves rounded away
# from zero).
client="client $(((361 * dpi + 48) / 96)) $(((236 * dpi + 48) / 96))"
grep -qx "$client" <<<"$places" || fail "client area: $(grep '^client' <<<"$places"), not $client"
# What the operator sees of the places, whatever numbers give them: every
# shown control inside the client area and clear of the others; each
# caption's text (drawn in wine's stand-in for "MS Sans Serif") whole, left
# of its input and on its row; the rows in the order of a run's inputs; the
# bar as wide as the window, at any density. The labels' text widths are
# measured in their described font: a font handle does not cross processes.
[ "$(grep -c '^control ' <<<"$places")" = 13 ] || fail "not every control is found: $places"
[ "$(grep -c '^text width ' <<<"$places")" = 4 ] || fail "the text widths of the four labels are missing: $places"
problems=$(awk '
  $1 == "client" { cw = $2; ch = $3; next }
  $1 == "text" { text[$3] = $4; next }
  {
    n = $2; l[n] = $3; t[n] = $4; w[n] = $5; h[n] = $6
    if ($7 == "shown") shown[++count] = n
  }
  END {
    for (i = 1; i <= count; i++) {
      a = shown[i]
      if (l[a] < 0 || t[a] < 0 || l[a] + w[a] > cw || t[a] + h[a] > ch)
        print a " reaches out of the client area " cw "x" ch
      for (k = i + 1; k <= count; k++) {
        b = shown[k]
        if (l[a] < l[b] + w[b] && l[b] < l[a] + w[a] && t[a] < t[b] + h[b] && t[b] < t[a] + h[a])
          print a " and " b " overlap"
      }
    }
    split("Label1 ComboBox1 Label2 Edit1 Label3 Edit2 Label5 ComboBox2", pairs, " ")
    for (i = 1; i < 8; i += 2) {
      c = pairs[i]; field = pairs[i + 1]; middle = t[c] + h[c] / 2
      if (text[c] > w[c]) print c " cuts its text (" text[c] " wide in " w[c] ")"
      if (l[c] + w[c] > l[field]) print c " runs into " field
      if (middle < t[field] || middle > t[field] + h[field]) print c " is not on the row of " field
    }
    split("ComboBox1 Edit1 Edit2 ComboBox2 Button1 ProgressBar1", rows, " ")
    for (i = 2; i <= 6; i++)
      if (t[rows[i - 1]] + h[rows[i - 1]] > t[rows[i]]) print rows[i - 1] " is not above " rows[i]
    if (l["Button1"] + w["Button1"] > l["Button2"] || t["Button1"] != t["Button2"])
      print "Start and Exit are not side by side"
    if (l["ProgressBar1"] != 0 || w["ProgressBar1"] != cw) print "the bar is not as wide as the window"
  }' < <(grep -E '^(client|control|text width) ' <<<"$places"))
[ -z "$problems" ] || fail "the controls as drawn:
$problems
$places"
grep -q '^control Memo1 .* hidden$' <<<"$places" || fail "the console pane is shown at start"
grep -q '^control Button1 .* shown$' <<<"$places" || fail "Start is not shown"

# No resizing, minimising or maximising, no system menu: the motif hints'
# functions and decorations leave them out. Wine always offers the window
# manager a close function; the window answers it only while idle.
read -r mwm_flags mwm_functions mwm_decorations _ < <(xprop -id "$wid" _MOTIF_WM_HINTS | sed -n 's/.*= *//p' | tr -d ',')
(( (mwm_flags & 3) == 3 && !(mwm_functions & (2 | 8 | 16)) && !(mwm_decorations & (4 | 16 | 32 | 64)) )) ||
  fail "window manager hints allow more than moving: $(xprop -id "$wid" _MOTIF_WM_HINTS)"

# Centred on the screen.
eval "$(xdotool getwindowgeometry --shell "$wid")"
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
dx=$((X + WIDTH / 2 - screen_width / 2))
dy=$((Y + HEIGHT / 2 - screen_height / 2))
[ "${dx#-}" -le 40 ] && [ "${dy#-}" -le 40 ] ||
  fail "window not centred: client at $X,$Y on a ${screen_width}x$screen_height screen"

if [ "$dpi" != 96 ]; then
  xdotool mousemove --window "$wid" $((277 * dpi / 96)) $((168 * dpi / 96)) click 1
  x11_wait_end "$wine_pid" 30
  x11_expect_exit_0 "$wine_pid"
  echo "controls inside the window and apart at $dpi dpi; program ended with exit code 0"
  exit 0
fi

sleep 0.5
x11_activate "$wid"
sleep 1
import -frame -window "$wid" "$out/window-windows.png"

# Console Monitor unfolds the pane (525 high, frame included) and folds it.
x11_click_console_monitor "$wid"
wine_wait_probe 20 '^525$' outer-height >/dev/null
xdotool mousemove --window "$wid" 180 300 >/dev/null
sleep 1
import -frame -window "$wid" "$out/window-windows-console.png"
# The pane holds no keyboard: Tab, Shift+Tab and Ctrl+Tab leave it along the
# tab order, where it stands between Start and the password.
wait_focus() {
  wine "$wine_probe_exe" --within 10 --until "^$1\$" focus >/dev/null 2>&1 ||
    fail "$2: the focus is on '$(wine_probe focus)', not on $1"
}
xdotool mousemove --window "$wid" 180 300 click 1
wait_focus Memo1 "a click into the pane"
focus=Memo1
for row in "Tab Edit2" "shift+Tab Memo1" "shift+Tab Button1" "Tab Memo1" "ctrl+Tab Edit2"; do
  read -r key next <<<"$row"
  xdotool key "$key"
  wait_focus "$next" "$key from $focus"
  focus=$next
done
x11_click_console_monitor "$wid"
wine_wait_probe 20 '^265$' outer-height >/dev/null

# Enter in the user name box starts a run: Start is the default button.
# There are no images here, so the run ends at its checks, in a box.
xdotool mousemove --window "$wid" 180 58 click 1
xdotool key Return
box_line=$(wine_wait_probe 60 . boxes)
case "$box_line" in
  'orbeline-update|The image file "1.dat" is not in '*) ;;
  *) fail "the run did not end at its checks: $box_line" ;;
esac
# The run took what the window showed. (The user name is the password here,
# which the log masks wherever it stands.)
log=$(ls "$x11_work"/logs/*.log) || fail "the run left no log"
for row in "port ComboBox1" "local IP address ComboBox2"; do
  shown="${row##* } "
  line="${row% *} $(grep "^text $shown" <<<"$places" | cut -d' ' -f3-)"
  grep -qF " input   $line" "$log" || fail "the log does not say '$line': $(grep ' input ' "$log")"
done
box=$(x11_wait_window '^orbeline-update$' 20) || fail "the box is not shown"
x11_dismiss_box "$box" '^orbeline-update$'

x11_exit_when_enabled "$wid" "$wine_pid" "after the run"
for picture in window-windows.png window-windows-console.png; do
  [ -s "$out/$picture" ] || fail "no picture $out/$picture"
done
echo "controls inside the window and apart; pictures in $out; program ended with exit code 0"
