/*
 * Checks the program's main window, error box, remembered inputs and hand-over of calls to the UI
 * thread by driving real Qt widgets under GoogleTest. Tests that share one ready window use the
 * WindowTest fixture, while those that need special start-up data, a failing start or two starts
 * in a row build TForm1 themselves. Start-up data goes in through TStartupSources, input goes in
 * as simulated keys and clicks, and results are read from the widgets and from CapturedBoxes. Work
 * that ends later is awaited with RunLoopUntil, which keeps events running until a condition
 * holds. The tests of the real box and of the UI loop stand apart from the window and use neither
 * the fixture nor a form.
 */
#include "app/qt/Application.h"
#include "app/qt/MessageBox.h"
#include "app/qt/QtUiLoop.h"
#include "app/RememberedInputs.h"
#include "app/qt/Unit1.h"
#include "app/qt/tests/QtTestSupport.h"
#include "serial/Comm.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "platform/tests/ThreadMakers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include <QAbstractItemView>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TForm1>(Sources({"COM1", "COM12"}, {"10.0.0.2", "127.0.0.1"}));
    }

    // Exposure alone is not enough for tests that press keys: QApplication::focusWidget() gives a
    // widget only while a window of this program holds the focus, so the wait goes on until the
    // window is active.
    void Show()
    {
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    // The order of these members matters. They are destroyed in reverse, so the form goes first,
    // while the loop that serves its threads and the catcher of its boxes are both still there.
    QtUiLoop uiLoop;
    CapturedBoxes captured;
    std::unique_ptr<TForm1> form;
};

// ---- application title ------------------------------------------------------

TEST(ApplicationTitle, is_the_file_name_up_to_the_first_full_stop_every_letter_after_the_first_in_lower_case)
{
    // Both kinds of slash end a directory, the name stops at its first full stop, and the first
    // letter keeps its case. So "/opt/ORBELINE.UPDATE.EXE" gives "ORBELINE" and then "Orbeline",
    // while "oRBELINE.tar.gz" keeps its small "o". A name that begins with a full stop leaves an
    // empty title.
    const struct {
        const char* path;
        const char* title;
    } rows[] = {
        {"orbeline-update", "orbeline-update"},
        {"/opt/tool/bin/orbeline-update", "orbeline-update"},
        {"C:\\Tools\\orbeline-update.exe", "orbeline-update"},
        {"/opt/ORBELINE.UPDATE.EXE", "Orbeline"},
        {"/usr/bin/oRBELINE.tar.gz", "orbeline"},
        {"x", "x"},
        {"/home/u/.hidden", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ApplicationTitleFromPath(row.path), row.title) << row.path;
}

TEST(ApplicationTitle, of_the_running_program_comes_from_its_file)
{
    // The expected title is the name of the test program's own file. The error box tests compare
    // their captions with the same word, so renaming the test program means changing them too.
    EXPECT_EQ(ApplicationTitle(), "window_tests");
}

// ---- layout -------------------------------------------------------------------

TEST_F(WindowTest, every_control_starts_with_its_text_and_font)
{
    const struct {
        QWidget* widget;
        QString text;
    } rows[] = {
        {form->Label1, "RS-232 COM port:"},
        {form->ComboBox1, "COM1"},
        {form->CheckBox1, "Console Monitor"},
        {form->Label2, "Username:"},
        {form->Edit1, "tovel"},
        {form->Label3, "Password:"},
        {form->Edit2, "tovel"},
        {form->Label5, "Local IP address:"},
        {form->ComboBox2, "10.0.0.2"},
        {form->Button1, "Start"},
        {form->Button2, "Exit"},
        {form->ProgressBar1, ""},
        // The layout leaves the pane empty; FormCreate says where the images go.
        {form->Memo1, QString::fromStdString("The images \"1.dat\" and \"2.dat\" are served from " +
                                             std::filesystem::current_path().string())},
    };
    // Each kind of widget gives its text through a different call, so the casts are tried in turn.
    // The progress bar matches none of them and leaves the text empty, which is what its row
    // expects.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.widget->objectName().toStdString());
        QString text;
        if (auto* label = qobject_cast<QLabel*>(row.widget))
            text = label->text();
        else if (auto* list = qobject_cast<QComboBox*>(row.widget))
            text = list->currentText();
        else if (auto* edit = qobject_cast<QLineEdit*>(row.widget))
            text = edit->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(row.widget))
            text = button->text();
        else if (auto* memo = qobject_cast<QPlainTextEdit*>(row.widget))
            text = memo->toPlainText();
        if (row.widget == form->Memo1) {
            // Broken into lines as the pane's width asks: the same words.
            const auto words = [](QString t) { return t.remove(QRegularExpression("\\s")); };
            // White space is taken out of both sides, so line breaks in the pane do not count, and
            // neither do blanks in the current directory's path.
            EXPECT_EQ(words(text), words(row.text));
        } else {
            EXPECT_EQ(text, row.text);
        }
        // The two buttons have larger fonts of their own, checked after the loop; the other
        // controls share one font and size.
        const bool isButton = row.widget == form->Button1 || row.widget == form->Button2;
        if (!isButton) {
            EXPECT_EQ(row.widget->font().family(), "MS Sans Serif");
            EXPECT_EQ(row.widget->font().pixelSize(), 11);
        }
    }
    EXPECT_EQ(form->Button1->font().family(), "Times New Roman");
    EXPECT_EQ(form->Button1->font().pixelSize(), 32);
    EXPECT_EQ(form->Button2->font().family(), "Times New Roman");
    EXPECT_EQ(form->Button2->font().pixelSize(), 24);
}

// What the operator sees of the places, whatever numbers give them: every
// control inside the window and clear of the others, each caption whole and
// on the row of its input, left of it, the rows in the order of a run's
// inputs, the bar and the pane as wide as the window.
TEST_F(WindowTest, the_controls_lie_inside_the_window_apart_each_caption_whole_beside_its_input)
{
    // The window must be shown and the check box ticked before places are read, because the pane
    // is hidden otherwise and the window is shorter. The client area below is therefore the one
    // with the pane open.
    Show();
    form->CheckBox1->setChecked(true);
    ASSERT_TRUE(form->Memo1->isVisible());
    TForm1& f = *form;
    const std::vector<QWidget*> controls = {f.ComboBox1, f.Label1, f.Button1, f.ProgressBar1, f.Memo1,
                                            f.Label3, f.Edit2, f.ComboBox2, f.Label5, f.Edit1,
                                            f.Label2, f.CheckBox1, f.Button2};
    const QRect client = form->rect();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const QRect place = controls[i]->geometry();
        SCOPED_TRACE(controls[i]->objectName().toStdString());
        EXPECT_TRUE(controls[i]->isVisible());
        EXPECT_TRUE(client.contains(place)) << "the window's client area is " << client.width() << "x"
                                            << client.height();
        // Starting at i + 1 compares each pair once: the 13 controls make 78 pairs.
        for (std::size_t k = i + 1; k < controls.size(); ++k)
            EXPECT_FALSE(place.intersects(controls[k]->geometry())) << "covers " << controls[k]->objectName().toStdString();
    }

    const std::pair<QLabel*, QWidget*> captions[] = {
        {f.Label1, f.ComboBox1}, {f.Label2, f.Edit1}, {f.Label3, f.Edit2}, {f.Label5, f.ComboBox2}};
    for (const auto& [label, input] : captions) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << "the caption is cut";
        EXPECT_LE(label->geometry().right(), input->geometry().left());
        // The middle of the caption has to fall between the top and bottom of its input, so a
        // caption and an input of different heights still pass as one row.
        const int middle = label->geometry().center().y();
        EXPECT_TRUE(middle >= input->geometry().top() && middle <= input->geometry().bottom())
            << "the caption is not on its input's row";
    }

    // Top to bottom as a run asks for them: port, user name, password,
    // address; then Start and Exit side by side, the bar, the pane.
    const std::vector<QWidget*> rows = {f.ComboBox1, f.Edit1, f.Edit2, f.ComboBox2, f.Button1, f.ProgressBar1, f.Memo1};
    // QRect::bottom() is the last pixel row inside the rectangle, so rows may touch: a bottom of
    // 36 followed by a top of 37 passes, and a top of 36 fails.
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_LT(rows[i - 1]->geometry().bottom(), rows[i]->geometry().top())
            << rows[i - 1]->objectName().toStdString() << " above " << rows[i]->objectName().toStdString();
    EXPECT_LT(f.Button1->geometry().right(), f.Button2->geometry().left());
    EXPECT_EQ(f.Button1->geometry().top(), f.Button2->geometry().top());
    for (QWidget* wide : {static_cast<QWidget*>(f.ProgressBar1), static_cast<QWidget*>(f.Memo1)})
        EXPECT_EQ(wide->width(), client.width()) << wide->objectName().toStdString();
}

TEST_F(WindowTest, window_is_fixed_without_title_bar_buttons_and_centred)
{
    EXPECT_EQ(form->size(), QSize(361, 236));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    for (Qt::WindowType absent : {Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint,
                                  Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint})
        EXPECT_FALSE(flags.testFlag(absent)) << absent;
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // The distance is the horizontal and vertical offsets added together, so a limit of 2 allows
    // one pixel of rounding in each direction. The window's width of 361 is odd and may not split
    // evenly.
    EXPECT_LE((form->geometry().center() - centre).manhattanLength(), 2);
}

TEST_F(WindowTest, controls_start_as_the_layout_sets_them)
{
    EXPECT_EQ(form->Edit2->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->Edit1->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(form->ComboBox1->isEditable());
    EXPECT_TRUE(form->ComboBox2->isEditable());
    EXPECT_TRUE(form->Button1->isDefault());
    EXPECT_FALSE(form->Button2->isDefault());
    EXPECT_FALSE(form->CheckBox1->isChecked());
    // isHidden() is asked here because the form has not been shown yet. isVisible() would be false
    // for each control at this point and would prove nothing about the pane.
    EXPECT_TRUE(form->Memo1->isHidden());
    EXPECT_FALSE(form->Memo1->isReadOnly());
    EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form->ProgressBar1->minimum(), 0);
    EXPECT_EQ(form->ProgressBar1->maximum(), 100);
    EXPECT_EQ(form->ProgressBar1->value(), 0);
    EXPECT_EQ(form->ProgressBar1->focusPolicy(), Qt::NoFocus);
    // The global Form1 has to point at the living window as soon as its constructor is done.
    EXPECT_EQ(Form1, form.get());
}

TEST_F(WindowTest, tab_visits_the_controls_in_layout_order_and_the_pane_only_while_shown)
{
    Show();
    // Records the starting control and nine Tab presses, ten entries in all. That is more than one
    // round in both cases: seven controls without the pane and then three again, or eight with it
    // and then two again, so the wrap back to ComboBox1 is checked as well.
    auto cycle = [&] {
        form->ComboBox1->setFocus();
        std::vector<QWidget*> seen{QApplication::focusWidget()};
        for (int i = 0; i < 9; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen.push_back(QApplication::focusWidget());
        }
        return seen;
    };
    TForm1& f = *form;
    EXPECT_EQ(cycle(), (std::vector<QWidget*>{f.ComboBox1, f.Button1, f.Edit2, f.ComboBox2, f.Edit1,
                                               f.CheckBox1, f.Button2, f.ComboBox1, f.Button1,
                                               f.Edit2}));
    f.CheckBox1->setChecked(true);
    // Edit2 following Memo1 also shows that Tab leaves the pane. An editable QPlainTextEdit would
    // by default take the key as a tab character in its text.
    EXPECT_EQ(cycle(), (std::vector<QWidget*>{f.ComboBox1, f.Button1, f.Memo1, f.Edit2, f.ComboBox2,
                                               f.Edit1, f.CheckBox1, f.Button2, f.ComboBox1,
                                               f.Button1}));
}

TEST_F(WindowTest, start_and_exit_look_different_with_the_focus)
{
    Show();
    // Each reached by Tab from the control before it, as the operator does.
    const std::pair<QWidget*, QPushButton*> rows[] = {{form->ComboBox1, form->Button1},
                                                      {form->CheckBox1, form->Button2}};
    for (const auto& [before, button] : rows) {
        SCOPED_TRACE(button->objectName().toStdString());
        before->setFocus();
        ASSERT_FALSE(button->hasFocus());
        // The picture without the focus is taken first, and the Tab key is the one thing that
        // happens before the second, so a difference between the two comes from the focus.
        const QImage without = button->grab().toImage();
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_TRUE(button->hasFocus());
        EXPECT_NE(button->grab().toImage(), without);
    }
}

// ---- start-up lists --------------------------------------------------------------

TEST(FormCreate, lists_every_port_and_address_in_order_and_selects_the_first)
{
    // Has to exist before the form, because FormCreate runs during construction and may show a box
    // there.
    CapturedBoxes captured;
    TForm1 form(Sources({"COM12", "COM1"}, {"192.168.1.20", "10.1.2.3", "127.0.0.1"}));
    ASSERT_EQ(form.ComboBox1->count(), 2);
    EXPECT_EQ(form.ComboBox1->itemText(0), "COM12");
    EXPECT_EQ(form.ComboBox1->itemText(1), "COM1");
    EXPECT_EQ(form.ComboBox1->currentIndex(), 0);
    ASSERT_EQ(form.ComboBox2->count(), 3);
    EXPECT_EQ(form.ComboBox2->itemText(1), "10.1.2.3");
    EXPECT_EQ(form.ComboBox2->currentText(), "192.168.1.20");
    EXPECT_EQ(form.windowTitle(), "Orbeline Update Tool 100623");
    EXPECT_TRUE(captured.boxes.empty());
}

TEST(FormCreate, empty_lists_select_nothing_and_report_nothing)
{
    CapturedBoxes captured;
    TForm1 form(Sources({}, {}));
    // With no entries the index is -1 and the text is empty. That counts as a normal start: the
    // full title is set and no box appears.
    EXPECT_EQ(form.ComboBox1->currentIndex(), -1);
    EXPECT_EQ(form.ComboBox1->currentText(), "");
    EXPECT_EQ(form.ComboBox2->currentIndex(), -1);
    EXPECT_EQ(form.windowTitle(), "Orbeline Update Tool 100623");
    EXPECT_TRUE(captured.boxes.empty());
}

TEST(FormCreate, a_failure_shows_the_error_box_skips_the_rest_and_the_window_opens)
{
    // The message of an orb::Exception reaches the operator as it is. Other exceptions give a box
    // with an empty text, so their internal wording is not shown.
    const struct {
        const char* what;
        std::function<void()> raise;
        std::string text;
    } rows[] = {
        {"own error", [] { throw orb::Exception("Registry not readable"); }, "Registry not readable"},
        {"other error", [] { throw std::runtime_error("not for the operator"); }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CapturedBoxes captured;
        TStartupSources sources = Sources({"COM3"}, {"10.0.0.2"});
        // Failing in the address source puts the error in the middle of start-up, with one step
        // done before it and another still to come, which the checks below tell apart.
        sources.localAddresses = [&]() -> std::vector<std::string> {
            row.raise();
            return {};
        };
        TForm1 form(std::move(sources));
        ASSERT_EQ(captured.boxes.size(), 1u);
        EXPECT_EQ(captured.boxes[0].text, row.text);
        EXPECT_EQ(captured.boxes[0].caption, "window_tests");
        EXPECT_EQ(captured.boxes[0].icon, TMessageIcon::miStop);
        // The port list was filled before the addresses were asked for, so it stays. The title
        // lacks its number because that step comes after the failure and is skipped.
        EXPECT_EQ(form.ComboBox1->currentText(), "COM3");
        EXPECT_EQ(form.windowTitle(), "Orbeline Update Tool");
        form.show();
        EXPECT_TRUE(form.isVisible());
    }
}

// ---- threads that cannot be created ---------------------------------------------

TEST(FormStart, a_tftp_listener_that_cannot_start_ends_the_window_creation_with_the_reason)
{
    // While this object lives, threads cannot be created. The window needs its listener thread
    // during construction, so the exception leaves the constructor and no window results, unlike a
    // failure in FormCreate, which is shown in a box.
    orb::test::FailingThreadMaker failing;
    try {
        TForm1 form(Sources({"COM3"}, {"10.0.0.2"}));
        ADD_FAILURE() << "the window was created";
    } catch (const orb::EThread& e) {
        EXPECT_EQ(e.Message(), orb::test::FailingThreadMaker::kMessage);
    }
}

TEST_F(WindowTest, a_worker_that_cannot_start_shows_the_error_box_and_leaves_the_window_idle)
{
    {
        // SetUp has already built the form, listener included, so the failure hits only the worker
        // that Button1 starts. The inner block ends the failure before the results are checked.
        orb::test::FailingThreadMaker failing;
        form->Button1->click();
    }
    ASSERT_EQ(captured.boxes.size(), 1u);
    EXPECT_EQ(captured.boxes[0].text, orb::test::FailingThreadMaker::kMessage);
    EXPECT_EQ(captured.boxes[0].icon, TMessageIcon::miStop);
    // The inputs are checked one by one because a run that failed to start must not leave some of
    // them disabled, with no worker to end the run and enable them again.
    for (QWidget* input : {static_cast<QWidget*>(form->Button1), static_cast<QWidget*>(form->Button2),
                           static_cast<QWidget*>(form->ComboBox1), static_cast<QWidget*>(form->ComboBox2),
                           static_cast<QWidget*>(form->Edit1), static_cast<QWidget*>(form->Edit2)})
        EXPECT_TRUE(input->isEnabled()) << input->objectName().toStdString();
    EXPECT_FALSE(form->Comm1->Enabled());
}

// ---- the last inputs ----------------------------------------------------------

TEST(RememberedInputs, a_list_selects_the_remembered_entry_while_it_is_there_else_the_first)
{
    // Entries are compared whole, so "COM" does not select "COM1". A remembered name that is
    // missing falls back to index 0, and an empty list gives -1, Qt's index for no selection.
    const struct {
        const char* name;
        std::vector<std::string> entries;
        const char* remembered;
        int selected;
    } rows[] = {
        {"nothing remembered", {"COM1", "COM12"}, "", 0},
        {"still there", {"COM1", "COM12"}, "COM12", 1},
        {"gone", {"COM1", "COM12"}, "COM3", 0},
        {"a prefix is not the name", {"COM1", "COM12"}, "COM", 0},
        {"an empty list", {}, "COM12", -1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(orb::window::EntryToSelect(row.entries, row.remembered), row.selected) << row.name;
}

TEST(RememberedInputs, the_inputs_of_a_run_come_back_at_the_next_start_never_the_password)
{
    QtUiLoop uiLoop;
    CapturedBoxes captured;
    // Kept for the whole test and passed on without a move, since the later windows have to read
    // the settings file that the first one writes.
    TStartupSources sources = Sources({"COM1", "COM12"}, {"10.0.0.2", "127.0.0.1"});
    {
        TForm1 form(sources);
        form.ComboBox1->setCurrentIndex(1);
        form.ComboBox2->setCurrentIndex(1);
        form.Edit1->setText("technician");
        form.Edit2->setText("s3cret-word");
        form.Button1->click();
        // No images here: the run ends at its checks.
        ASSERT_TRUE(RunLoopUntil([&] { return form.Button1->isEnabled() && !form.Comm1->Enabled(); }));
    }
    std::ifstream file(sources.settingsFile);
    const std::string kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Two checks on the raw file: the user name proves that something was written, without which
    // the missing password would prove nothing.
    EXPECT_NE(kept.find("technician"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("s3cret-word"), std::string::npos) << kept;

    TForm1 again(sources);
    EXPECT_EQ(again.ComboBox1->currentText(), "COM12");
    EXPECT_EQ(again.ComboBox2->currentText(), "127.0.0.1");
    EXPECT_EQ(again.Edit1->text(), "technician");
    // The password field falls back to the text set by the layout, not to what was typed in the
    // first run.
    EXPECT_EQ(again.Edit2->text(), "tovel");

    // The port and the address have gone: the first entries stand.
    TStartupSources moved = Sources({"COM3", "COM4"}, {"192.168.5.5"});
    // Only the settings file is shared with the earlier windows. The lists differ, so the
    // remembered port and address match nothing, while the user name does not depend on a list and
    // comes back.
    moved.settingsFile = sources.settingsFile;
    TForm1 elsewhere(moved);
    EXPECT_EQ(elsewhere.ComboBox1->currentText(), "COM3");
    EXPECT_EQ(elsewhere.ComboBox2->currentText(), "192.168.5.5");
    EXPECT_EQ(elsewhere.Edit1->text(), "technician");
}

TEST(FormCreate, long_port_names_open_a_list_as_wide_as_the_longest_and_the_box_names_its_whole_text)
{
    CapturedBoxes captured;
    TForm1 form(Sources({"/dev/ttyS0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
                        {"127.0.0.1"}));
    EXPECT_EQ(form.ComboBox1->geometry(), QRect(120, 16, 65, 21));
    // The width is measured with the font of the list's own view, which need not be the font of
    // the box. The box stays 65 pixels wide, so a long name can be read in full only in the opened
    // list or in the tool tip.
    const QFontMetrics metrics(form.ComboBox1->view()->font());
    EXPECT_GE(form.ComboBox1->view()->minimumWidth(), metrics.horizontalAdvance(form.ComboBox1->itemText(1)));
    EXPECT_EQ(form.ComboBox1->toolTip(), "/dev/ttyS0");
    form.ComboBox1->setCurrentIndex(1);
    EXPECT_EQ(form.ComboBox1->toolTip(), form.ComboBox1->itemText(1));
    // Typed text matches no entry, so this checks that the tool tip follows the edit text and not
    // just the selection.
    form.ComboBox1->setEditText("/dev/ttyUSB7");
    EXPECT_EQ(form.ComboBox1->toolTip(), "/dev/ttyUSB7");
    // Short names keep the list at the box's own width.
    TForm1 shortNames(Sources({"COM1"}, {"127.0.0.1"}));
    EXPECT_EQ(shortNames.ComboBox1->view()->minimumWidth(), 65);
}

TEST(FormCreate, both_lists_open_with_entries_of_the_described_height)
{
    CapturedBoxes captured;
    TForm1 form(Sources({"/dev/ttyS0", "/dev/ttyS1"}, {"192.168.5.5", "127.0.0.1"}));
    for (QComboBox* list : {form.ComboBox1, form.ComboBox2}) {
        SCOPED_TRACE(list->objectName().toStdString());
        list->showPopup();
        // The entries have places to measure only once the list has been opened and its pending
        // events have run.
        QCoreApplication::processEvents();
        const QRect first = list->view()->visualRect(list->model()->index(0, 0));
        const QRect second = list->view()->visualRect(list->model()->index(1, 0));
        EXPECT_EQ(first.height(), 13);
        // QRect::bottom() is the last row inside the rectangle: an entry 13 high with its top at 0
        // ends at 12, so the next one has to begin at 13.
        EXPECT_EQ(second.top(), first.bottom() + 1) << "entries neither overlap nor leave gaps";
        list->hidePopup();
    }
}

TEST(Startup, a_refused_low_tftp_port_names_port_69_and_the_setcap_line)
{
    // Root binds anything: the window is made as nobody.
    const bool root = geteuid() == 0;
    // This value stands if the file cannot be opened, because a stream that failed to open leaves
    // the variable alone. Ports below the limit need the privilege, so a limit of 70 still
    // protects port 69 and a limit of 69 does not.
    int start = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
    if (start <= 69)
        GTEST_SKIP() << "this system lets anybody bind port 69";
    CapturedBoxes captured;
    std::string text;
    {
        if (root) {
            // The group changes first, because the right to change it goes away with the root
            // user. On the way back the user comes first for the same reason.
            ASSERT_EQ(setegid(65534), 0);
            ASSERT_EQ(seteuid(65534), 0);
        }
        try {
            TStartupSources sources = Sources({}, {"127.0.0.1"});
            sources.tftpPort = 69;
            TForm1 form(std::move(sources));
        } catch (const orb::Exception& error) {
            // If the window were created after all, the text would stay empty and the comparison
            // below would fail.
            text = error.Message();
        }
        if (root) {
            ASSERT_EQ(seteuid(0), 0);
            ASSERT_EQ(setegid(0), 0);
        }
    }
    EXPECT_EQ(text, "The TFTP server cannot listen on UDP port 69 (Socket error in bind: Permission denied (13)).\n"
                    "UDP port 69 needs root or the capability to bind low ports. To give this program that one "
                    "right:\nsudo setcap cap_net_bind_service=+ep " +
                        QCoreApplication::applicationFilePath().toStdString());
    // A constructor that throws must not leave the global pointer aimed at a window that was never
    // finished.
    EXPECT_EQ(Form1, nullptr);
}

// ---- keys ---------------------------------------------------------------------

TEST_F(WindowTest, enter_in_any_input_fires_start_only_while_start_is_enabled)
{
    Show();
    // Counts the clicks of Button1 themselves, so a run started by Enter is told apart from a key
    // that did nothing.
    QSignalSpy starts(form->Button1, &QPushButton::clicked);
    QWidget* const inputs[] = {form->Edit1, form->Edit2, form->ComboBox1, form->ComboBox2,
                               form->CheckBox1};
    int runs = 0;
    for (QWidget* input : inputs) {
        input->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ++runs;
        ASSERT_EQ(starts.count(), runs);
        // The run has begun: Start is disabled and Enter in the check box,
        // which stays usable, starts nothing more.
        EXPECT_FALSE(form->Button1->isEnabled());
        // The focus is set again because the input that had it may have been disabled when the run
        // began.
        form->CheckBox1->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(starts.count(), runs);
        // There are no images here: the run ends with the check before the
        // first line.
        ASSERT_TRUE(RunLoopUntil([&] { return form->Button1->isEnabled() && !form->Comm1->Enabled(); }));
    }
    ASSERT_EQ(captured.boxes.size(), std::size(inputs));
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the text. The directory that follows differs from one machine to another.
    EXPECT_EQ(captured.boxes[0].text.rfind("The image file \"1.dat\" is not in ", 0), 0u) << captured.boxes[0].text;
    EXPECT_TRUE(form->isVisible());
}

TEST_F(WindowTest, a_typed_port_name_is_used_as_typed_and_not_added_to_the_list)
{
    Show();
    form->ComboBox1->setFocus();
    // Selecting the text makes the typed name replace "COM1" instead of being added to it.
    form->ComboBox1->lineEdit()->selectAll();
    QTest::keyClicks(form->ComboBox1->lineEdit(), "/dev/ttyUSB3");
    QTest::keyClick(form->ComboBox1->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(form->ComboBox1->currentText(), "/dev/ttyUSB3");
    // An editable QComboBox by default adds its text to the list on Return, so the count of 2
    // shows that this is switched off.
    EXPECT_EQ(form->ComboBox1->count(), 2);
}

TEST_F(WindowTest, escape_does_not_close_the_window)
{
    Show();
    // The key goes once to an input and once to the window itself, since a key that a control does
    // not use passes on to its parent.
    QTest::keyClick(form->Edit1, Qt::Key_Escape);
    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_TRUE(form->isVisible());
}

// ---- console monitor and exit ------------------------------------------------------

TEST_F(WindowTest, console_monitor_sets_the_outer_height_and_the_pane_after_any_number_of_toggles)
{
    Show();
    form->Memo1->setPlainText("kept text");
    const QPoint position = form->pos();
    const QRect startButton = form->Button1->geometry();
    // Odd toggles open the pane and even ones close it. Going round several times would reveal a
    // height that drifts, for example if the 260 pixels between 265 and 525 were added and taken
    // away unequally.
    for (int toggle = 1; toggle <= 7; ++toggle) {
        SCOPED_TRACE(toggle);
        QTest::mouseClick(form->CheckBox1, Qt::LeftButton, {}, QPoint(5, 8));
        const bool ticked = toggle % 2 == 1;
        ASSERT_EQ(form->CheckBox1->isChecked(), ticked);
        // frameGeometry() includes the window's frame and title bar, while the width below is that
        // of the client area alone.
        EXPECT_EQ(form->frameGeometry().height(), ticked ? 525 : 265);
        EXPECT_EQ(form->width(), 361);
        EXPECT_EQ(form->pos(), position);
        EXPECT_EQ(form->Memo1->isVisible(), ticked);
        if (ticked) {
            EXPECT_TRUE(form->rect().contains(form->Memo1->geometry()));
        }
        EXPECT_EQ(form->Button1->geometry(), startButton);
        EXPECT_EQ(form->Memo1->toPlainText(), "kept text");
        EXPECT_EQ(form->minimumSize(), form->maximumSize());  // still not resizable
    }
}

TEST_F(WindowTest, exit_closes_the_window_and_ends_the_event_loop)
{
    Show();
    bool loopEnded = false;
    // Queued before the loop starts, so the click happens inside exec(), which is where closing
    // the window has to end the loop.
    QTimer::singleShot(0, [&] { QTest::mouseClick(form->Button2, Qt::LeftButton); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If Exit does not end the loop, the watchdog does after 20 seconds with code 1, so the test
    // fails instead of hanging. Only a return of 0 counts as the normal end.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QApplication::exit(1); });
    watchdog.start(20000);
    loopEnded = QApplication::exec() == 0;
    EXPECT_TRUE(loopEnded);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(captured.boxes.empty());
}

// ---- error box and the event loop -------------------------------------------------------

TEST(ErrorBox, a_raising_handler_shows_the_box_and_the_loop_goes_on)
{
    CapturedBoxes captured;
    QPushButton raiser;
    QObject::connect(&raiser, &QPushButton::clicked, [] {
        RunGuarded([] { throw orb::Exception("Port not open (Error: 5)"); });
    });
    // click() emits pressed before clicked, so this handler's box comes first although it is
    // connected second. Its thrown int has no message, which is why the first captured text is
    // empty.
    QObject::connect(&raiser, &QPushButton::pressed, [] {
        RunGuarded([] { throw 42; });
    });
    int laterEvents = 0;
    QTimer::singleShot(0, [&] { raiser.click(); });
    // This timer fires after both handlers have thrown, and its count shows that the loop still
    // delivers events.
    QTimer::singleShot(5, [&] { ++laterEvents; });
    ASSERT_TRUE(RunLoopUntil([&] { return laterEvents == 1; }));
    ASSERT_EQ(captured.boxes.size(), 2u);
    EXPECT_EQ(captured.boxes[0].text, "");
    EXPECT_EQ(captured.boxes[1].text, "Port not open (Error: 5)");
    for (const ShownBox& box : captured.boxes) {
        EXPECT_EQ(box.caption, "window_tests");
        EXPECT_EQ(box.icon, TMessageIcon::miStop);
    }
}

// The message box the program shows, if one is up.
QMessageBox* ShownMessageBox()
{
    // topLevelWidgets() lists hidden windows too, so a box counts only while it is visible.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

TEST(ErrorBox, the_real_box_has_the_text_the_title_ok_alone_and_the_stop_icon_and_blocks_no_window)
{
    // The starting values differ from the expected ones, so if no box is ever seen, the checks on
    // icon, texts, buttons, owner and modality fail.
    struct {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title, text;
        QMessageBox::StandardButtons buttons;
        bool ownerless = false;
        Qt::WindowModality modality = Qt::ApplicationModal;
        bool noModalWindow = false;  // nothing keeps input from the main window
    } seen;
    QTimer closer;
    // ShowErrorBox returns only after the box is answered, so the box is read and closed from a
    // timer that fires while it waits. The timer repeats because the box may not be up at the
    // first tick.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = ShownMessageBox();
        if (!box)
            return;
        // Read before the click, since OK closes the box and lets ShowErrorBox return.
        seen = {box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                box->parentWidget() == nullptr, box->windowModality(),
                QApplication::activeModalWidget() == nullptr};
        box->button(QMessageBox::Ok)->click();
    });
    closer.start(10);
    ShowErrorBox(std::make_exception_ptr(orb::Exception("Could not bind socket.")));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.title, "window_tests");
    EXPECT_EQ(seen.text, "Could not bind socket.");
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(seen.ownerless);
    EXPECT_EQ(seen.modality, Qt::NonModal);
    EXPECT_TRUE(seen.noModalWindow);
}

// ---- hand-over of calls to the UI thread ----------------------------------------------

class CallingThread : public orb::TThread {
public:
    // The thread is created without running and waits for Start(), so body_ is in place before
    // Execute() can call it.
    explicit CallingThread(std::function<void()> body) : TThread(true), body_(std::move(body)) {}
    // The wait belongs in this destructor: body_ is destroyed right after it, and the thread may
    // still be running it.
    ~CallingThread() override { WaitFor(); }

protected:
    void Execute() override { body_(); }

private:
    std::function<void()> body_;
};

TEST(QtUiLoop, calls_from_workers_run_on_the_ui_thread_from_the_qt_loop)
{
    constexpr int kWorkers = 4;
    constexpr int kCalls = 200;
    // Held by pointer so that the test can destroy the loop halfway and see what happens to later
    // calls.
    auto loop = std::make_unique<QtUiLoop>();
    int ran = 0;  // UI thread only
    int offUiThread = 0;
    // Atomic because the workers raise it while the UI thread reads it. The plain counters above
    // change only inside the synchronized calls.
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<CallingThread>> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.push_back(std::make_unique<CallingThread>([&] {
            for (int i = 0; i < kCalls; ++i)
                orb::TThread::Synchronize([&] {
                    offUiThread += !orb::ui::IsUiThread();
                    ++ran;
                });
            ++finished;
        }));
    for (auto& worker : workers)
        worker->Start();
    // The UI thread has to keep its loop running here. Each worker stands still in Synchronize
    // until its call is handled, so a plain WaitFor would lock both sides.
    EXPECT_TRUE(RunLoopUntil([&] { return finished == kWorkers; }, 60000));
    workers.clear();
    // A worker counts as finished only after its last call has returned, so 4 × 200 = 800 calls
    // must have run by now.
    EXPECT_EQ(ran, kWorkers * kCalls);
    EXPECT_EQ(offUiThread, 0);

    // With no loop left to run calls, Synchronize has to throw ESynchronizeAborted in the worker
    // instead of waiting for ever.
    loop.reset();
    bool aborted = false;
    CallingThread late([&] {
        try {
            orb::TThread::Synchronize([] {});
        } catch (const orb::ESynchronizeAborted&) {
            aborted = true;
        }
    });
    late.Start();
    // Waiting without running events works here because the call is refused, not queued. It also
    // makes the plain bool ready to read, since the thread has ended.
    late.WaitFor();
    EXPECT_TRUE(aborted);
}

}  // namespace
