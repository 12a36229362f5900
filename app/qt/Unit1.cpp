#include "app/qt/Unit1.h"

#include "app/qt/Application.h"
#include "app/qt/MessageBox.h"
#include "app/Unit2.h"
#include "app/RememberedInputs.h"
#include "app/WindowDescription.h"
#include "platform/IdException.h"
#include "platform/ProgramRights.h"
#include "platform/SysInfo.h"
#include "serial/Comm.h"
#include "station/RunRecords.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/TransferLedger.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <filesystem>

TForm1* Form1 = nullptr;

namespace {

using orb::window::kClientHeight;
using orb::window::kClientWidth;
using orb::window::kHeightWithConsole;
using orb::window::kHeightWithoutConsole;

// The layout's fonts are Windows fonts. Where they are missing, the next
// family stands in: the labels have fixed widths, so the stand-in for the
// small font must be about as narrow as the original.
const struct {
    const char* family;
    const char* standIn;
} kFontStandIns[] = {
    {"MS Sans Serif", "Nimbus Sans Narrow"},
    {"Times New Roman", "Nimbus Roman"},
};

QFont PixelFont(const char* family, int pixelSize)
{
    QStringList families{QString::fromLatin1(family)};
    for (const auto& entry : kFontStandIns)
        if (std::strcmp(entry.family, family) == 0)
            families << QString::fromLatin1(entry.standIn);
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    return font;
}

using orb::window::Control;
using orb::window::TControlDescription;

void Place(QWidget* widget, const TControlDescription& control)
{
    widget->setObjectName(QString::fromLatin1(control.name));
    widget->setGeometry(control.left, control.top, control.width, control.height);
}

QLabel* MakeLabel(QWidget* parent, const char* name)
{
    const TControlDescription& control = Control(name);
    auto* label = new QLabel(QString::fromLatin1(control.text), parent);
    Place(label, control);
    return label;
}

// An open list's entries as high as described: the styles' own height
// follows the font and the menu's padding, near twice as high here.
class TFixedHeightItems : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), orb::window::kListItemHeight};
    }
};

QComboBox* MakeList(QWidget* parent, const char* name)
{
    auto* list = new QComboBox(parent);
    list->setItemDelegate(new TFixedHeightItems(list));
    list->setEditable(true);
    // The operator types a name to use it, not to add it to the list.
    list->setInsertPolicy(QComboBox::NoInsert);
    Place(list, Control(name));
    return list;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name)
{
    const TControlDescription& control = Control(name);
    auto* edit = new QLineEdit(QString::fromLatin1(control.text), parent);
    Place(edit, control);
    return edit;
}

// A push button that marks its focus with the style's focus rectangle, as a
// Windows button does: the styles draw a focused button like the default
// one, so Start, the default button, looked the same with or without it.
class TFocusMarkedButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPushButton::paintEvent(event);
        if (!hasFocus())
            return;
        QStylePainter painter(this);
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        // Also when the focus came by a click or at start, not by Tab alone.
        focus.state |= QStyle::State_KeyboardFocusChange;
        const int inset = style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, this) / 2 + 1;
        focus.rect = rect().adjusted(inset, inset, -inset, -inset);
        focus.backgroundColor = palette().color(QPalette::Button);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
};

QPushButton* MakeButton(QWidget* parent, const char* name)
{
    const TControlDescription& control = Control(name);
    auto* button = new TFocusMarkedButton(QString::fromLatin1(control.text), parent);
    const orb::window::TFontDescription& font = orb::window::Font(control.font);
    button->setFont(PixelFont(font.family, font.pixelHeight));
    Place(button, control);
    return button;
}

}  // namespace

TStartupSources TStartupSources::System()
{
    TStartupSources sources;
    sources.serialPorts = [] { return orb::ListSerialPorts(); };
    sources.localAddresses = [] { return orb::ListLocalAddresses(); };
    sources.caption = [] { return orb::window::BuildCaption(); };
    return sources;
}

TForm1::TForm1(TStartupSources sources)
    : sources_(std::move(sources)), components_(std::make_unique<orb::TComponent>(nullptr))
{
    Form1 = this;
    BuildLayout();
    try {
        IdTrivialFTPServer1 = new TIdTrivialFTPServer(components_.get());
        Comm1 = new TComm(components_.get());
        Comm1->SetDeviceName("Com1");
        Comm1->OnRxChar = [this](orb::TComponent* sender, std::uint32_t count) {
            RunGuarded([&] { Comm1RxChar(sender, count); });
        };
        // Serving before FormCreate; a port that cannot be bound ends the
        // window's creation here, and with it the program.
        orb::station::TSessionSetup setup;
        setup.tftpPort = sources_.tftpPort;
        setup.title = ApplicationTitle();
        setup.completeCaption = orb::window::kCompleteCaption;
        setup.failedCaption = orb::window::kFailedCaption;
        setup.notice = [](const std::string& text, const std::string& caption) {
            ShowNotice(text, caption, TMessageIcon::miInformation);
        };
        setup.sleep = [] { return UpdateSleep(); };
        setup.newWorker = NewUpdateThread;
        session_ = std::make_unique<orb::station::TStationSession>(*this, *Comm1, *IdTrivialFTPServer1,
                                                                   std::move(setup));
    } catch (...) {
        Form1 = nullptr;
        throw;
    }
    CentreOnDesktop();
    RunGuarded([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // A worker in the middle of a port call finishes it first; from then on
    // a worker finds the window gone.
    if (session_)
        session_->Cut();
    if (Form1 == this)
        Form1 = nullptr;
    // The serial port may still hand notifications to the window while it
    // closes, so the components go while the controls and the session exist.
    components_.reset();
    Comm1 = nullptr;
    IdTrivialFTPServer1 = nullptr;
    session_.reset();
}

void TForm1::BuildLayout()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QString::fromLatin1(orb::window::kLayoutCaption));
    const orb::window::TFontDescription& font = orb::window::Font(orb::window::TFontRole::frWindow);
    setFont(PixelFont(font.family, font.pixelHeight));
    setFixedSize(kClientWidth, kClientHeight);

    ComboBox1 = MakeList(this, "ComboBox1");
    connect(ComboBox1, &QComboBox::currentTextChanged, ComboBox1,
            [this](const QString& text) { ComboBox1->setToolTip(text); });
    Label1 = MakeLabel(this, "Label1");
    Button1 = MakeButton(this, "Button1");
    Button1->setDefault(true);

    ProgressBar1 = new QProgressBar(this);
    Place(ProgressBar1, Control("ProgressBar1"));
    ProgressBar1->setRange(0, orb::window::kProgressMaximum);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);

    Memo1 = new QPlainTextEdit(this);
    Place(Memo1, Control("Memo1"));
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setTabChangesFocus(true);  // Tab moves on; it is not console input
    Memo1->hide();

    Label3 = MakeLabel(this, "Label3");
    Edit2 = MakeEdit(this, "Edit2");
    Edit2->setEchoMode(QLineEdit::Password);
    ComboBox2 = MakeList(this, "ComboBox2");
    Label5 = MakeLabel(this, "Label5");
    Edit1 = MakeEdit(this, "Edit1");
    Label2 = MakeLabel(this, "Label2");
    CheckBox1 = new QCheckBox(QString::fromLatin1(Control("CheckBox1").text), this);
    Place(CheckBox1, Control("CheckBox1"));
    Button2 = MakeButton(this, "Button2");

    QWidget* previous = nullptr;
    for (const char* name : orb::window::kTabSequence) {
        auto* widget = findChild<QWidget*>(QString::fromLatin1(name));
        if (previous)
            setTabOrder(previous, widget);
        previous = widget;
    }

    connect(Button1, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { Button1Click(Button1); }); });
    connect(CheckBox1, &QCheckBox::toggled, this,
            [this] { RunGuarded([this] { CheckBox1Click(CheckBox1); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { Button2Click(Button2); }); });
}

void TForm1::CentreOnDesktop()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect desktop = screen->availableGeometry();
    move(desktop.center() - rect().center());
}

void TForm1::SetOuterHeight(int height)
{
    // Frame and title bar as the platform reports them; where it reports
    // none (no window manager, offscreen) the client takes the whole height.
    const int frame = std::max(0, frameGeometry().height() - geometry().height());
    setFixedSize(width(), std::max(0, height - frame));
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    // A dialog closes on Escape; this window closes with Exit only.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

namespace {

// Fills `list` and selects the remembered entry when it is still there,
// else the first.
void Fill(QComboBox* list, const std::vector<std::string>& entries, const std::string& remembered)
{
    for (const std::string& entry : entries)
        list->addItem(QString::fromLocal8Bit(entry));
    list->setCurrentIndex(orb::window::EntryToSelect(entries, remembered));
    // Device paths can be wider than the box: show their start.
    list->lineEdit()->setCursorPosition(0);
}

QString Key(const char* name)
{
    return QString::fromLatin1(name);
}

}  // namespace

void TForm1::FormCreate(QObject*)
{
    const std::unique_ptr<QSettings> settings = Settings();
    const auto remembered = [&](const char* name) {
        return settings->value(Key(name)).toString().toLatin1().toStdString();
    };
    std::vector<std::string> ports = sources_.serialPorts();
    Fill(ComboBox1, ports, remembered(orb::window::kRememberedPortValue));
    ShowWholePortNames();
    session_->SetSerialPorts(std::move(ports));
    std::vector<std::string> addresses = sources_.localAddresses();
    Fill(ComboBox2, addresses, remembered(orb::window::kRememberedAddressValue));
    session_->SetLocalAddresses(std::move(addresses));
    const std::string userName = remembered(orb::window::kRememberedUserNameValue);
    if (!userName.empty())
        Edit1->setText(QString::fromLatin1(userName));

    session_->SetCaption(sources_.caption());

    // The images must be put where the TFTP server looks for them: say
    // where that is, since the menu chose the folder.
    ShowServedFrom();
}

std::unique_ptr<QSettings> TForm1::Settings() const
{
    if (sources_.settingsFile.empty())
        return std::make_unique<QSettings>(Key(orb::window::kRememberedCompany),
                                           Key(orb::window::kRememberedProduct));
    return std::make_unique<QSettings>(QString::fromLocal8Bit(sources_.settingsFile), QSettings::IniFormat);
}

void TForm1::ShowWholePortNames()
{
    // Device paths are wider than the 65-pixel box: the list opens as wide
    // as its longest name, and the box names its whole text on hover.
    int widest = ComboBox1->width();
    const QFontMetrics metrics(ComboBox1->view()->font());
    for (int i = 0; i < ComboBox1->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(ComboBox1->itemText(i)) + 2 * metrics.averageCharWidth() +
                                      ComboBox1->view()->verticalScrollBar()->sizeHint().width());
    ComboBox1->view()->setMinimumWidth(widest);
    ComboBox1->setToolTip(ComboBox1->currentText());
}

void TForm1::Comm1RxChar(orb::TComponent*, std::uint32_t)
{
    if (session_)
        session_->TakeConsole();
}

void TForm1::PaneAppend(std::string_view text)
{
    // Appended at the end of the document, whatever the caret does: the
    // cost follows the chunk, not the transcript.
    QTextCursor end(Memo1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromLatin1(text.data(), qsizetype(text.size())));
    QScrollBar* bar = Memo1->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TForm1::PaneNote(const std::string& lines)
{
    QTextCursor end(Memo1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromLocal8Bit(lines));
}

void TForm1::PaneClear()
{
    Memo1->clear();
}

std::string TForm1::PaneText()
{
    return Memo1->toPlainText().toLatin1().toStdString();
}

bool TForm1::PaneShown()
{
    return !Memo1->isHidden();
}

bool TForm1::PaneFits(std::string_view line)
{
    // The room for text in the pane's width, its scroll bar and margins off.
    const QFontMetrics metrics(Memo1->font());
    const int room = Memo1->width() - 2 * Memo1->frameWidth() - Memo1->verticalScrollBar()->sizeHint().width() -
                     2 * int(Memo1->document()->documentMargin()) - metrics.averageCharWidth();
    return metrics.horizontalAdvance(QString::fromLocal8Bit(line.data(), qsizetype(line.size()))) <= room;
}

void TForm1::PaneLater(int afterMs)
{
    QTimer::singleShot(afterMs, this, [this] {
        if (session_)
            session_->MoveToPane();
    });
}

QString TForm1::ConsoleTranscript() const
{
    return QString::fromLatin1(session_->ConsoleTranscript());
}

qsizetype TForm1::ConsoleTranscriptLength() const
{
    const QTextDocument* document = Memo1->document();
    const QTextBlock firstConsole = document->findBlockByNumber(int(session_->PaneHeaderLines()));
    const qsizetype header = firstConsole.isValid() ? firstConsole.position() : document->characterCount() - 1;
    return document->characterCount() - 1 - header + qsizetype(session_->PendingLength());
}

void TForm1::ClearConsole()
{
    session_->ClearConsole();
}

void TForm1::ShowServedFrom()
{
    session_->ShowServedFrom();
}

void TForm1::Button1Click(QObject*)
{
    // The inputs of this run are offered at the next start; the password
    // never leaves the window.
    {
        const std::unique_ptr<QSettings> settings = Settings();
        settings->setValue(Key(orb::window::kRememberedPortValue), ComboBox1->currentText());
        settings->setValue(Key(orb::window::kRememberedAddressValue), ComboBox2->currentText());
        settings->setValue(Key(orb::window::kRememberedUserNameValue), Edit1->text());
    }
    const auto latin1 = [](const QString& text) { return text.toLatin1().toStdString(); };
    session_->Start({latin1(ComboBox1->currentText()), latin1(Edit1->text()), latin1(Edit2->text()),
                     latin1(ComboBox2->currentText())});
}

std::shared_ptr<orb::station::TRunRecords> TForm1::RunRecords() const
{
    return session_->Records();
}

std::shared_ptr<orb::update::TTransferLedger> TForm1::RunTransfers() const
{
    const std::shared_ptr<orb::station::TRunRecords> records = session_->Records();
    if (!records)
        return nullptr;
    return std::shared_ptr<orb::update::TTransferLedger>(records, &records->Ledger());
}

void TForm1::ShowCaption(const std::string& text)
{
    setWindowTitle(QString::fromLocal8Bit(text));
}

void TForm1::ShowProgress(int position)
{
    ProgressBar1->setValue(position);
}

void TForm1::ShowBox(const std::string& text, const std::string& caption, bool stopIcon)
{
    ShowMessageBox(text, caption, stopIcon ? TMessageIcon::miStop : TMessageIcon::miInformation);
}

bool TForm1::Ask(const std::string& question, const std::string& caption)
{
    return AskYesNo(question, caption);
}

void TForm1::CloseLater()
{
    QTimer::singleShot(0, this, [this] { close(); });
}

void TForm1::EnableInputs(bool enabled)
{
    for (QWidget* input : {static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2),
                           static_cast<QWidget*>(ComboBox1), static_cast<QWidget*>(ComboBox2),
                           static_cast<QWidget*>(Edit1), static_cast<QWidget*>(Edit2)})
        input->setEnabled(enabled);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Exit is disabled during a run; a close asked by the window manager
    // then asks whether to stop the run (the session's rule).
    if (!session_->MayClose()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TForm1::CheckBox1Click(QObject*)
{
    if (CheckBox1->isChecked()) {
        SetOuterHeight(kHeightWithConsole);
        Memo1->show();
        session_->MoveToPane();
    } else {
        SetOuterHeight(kHeightWithoutConsole);
        Memo1->hide();
    }
}

void TForm1::Button2Click(QObject*)
{
    close();
}
