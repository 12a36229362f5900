#include "app/Unit1.h"

#include "app/Application.h"
#include "app/MessageBox.h"
#include "app/Unit2.h"
#include "app/UpdateServices.h"
#include "platform/IdException.h"
#include "platform/SysInfo.h"
#include "serial/Comm.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/RunLog.h"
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
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

TForm1* Form1 = nullptr;

namespace {

// The window lock: keeps the window and its serial port alive while a
// worker uses the port.
// - Who takes it: an update worker, for each call on Comm1 (WithComm), and
//   the window's destructor, while it clears Form1.
// - Order: the window lock first, then the port's own lock inside Comm1;
//   never the other way round. A worker never waits for the UI thread
//   (orb::ui::Synchronize) itself while it holds it.
// - The UI thread never blocks on it: the destructor only tries it, and
//   between tries runs the calls queued for the UI thread, because a port
//   call under the lock (Close waiting for its monitor) may wait for the UI
//   thread in turn.
std::mutex windowLock;

// Shared by every notification; all run on the UI thread. One byte is kept
// free as in a zero-terminated buffer of this size.
char rxBuffer[1024];
constexpr std::int32_t kRxChunk = sizeof rxBuffer - 1;

constexpr int kClientWidth = 361;
constexpr int kClientHeight = 236;
constexpr int kHeightWithConsole = 525;
constexpr int kHeightWithoutConsole = 265;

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

QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top, int width, int height)
{
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setGeometry(left, top, width, height);
    return label;
}

QComboBox* MakeList(QWidget* parent, int left, int top, int width, int height)
{
    auto* list = new QComboBox(parent);
    list->setEditable(true);
    // The operator types a name to use it, not to add it to the list.
    list->setInsertPolicy(QComboBox::NoInsert);
    list->setGeometry(left, top, width, height);
    return list;
}

QLineEdit* MakeEdit(QWidget* parent, const char* text, int left, int top, int width, int height)
{
    auto* edit = new QLineEdit(QString::fromLatin1(text), parent);
    edit->setGeometry(left, top, width, height);
    return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* text, int pixelSize, int left, int top,
                        int width, int height)
{
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setFont(PixelFont("Times New Roman", pixelSize));
    button->setGeometry(left, top, width, height);
    return button;
}

}  // namespace

std::string LowPortRefusedText(int port, const std::string& systemText, const std::string& programPath)
{
    const std::string udp = "UDP port " + std::to_string(port);
    return "The TFTP server cannot listen on " + udp + " (" + systemText + ").\n" + udp +
           " needs root or the capability to bind low ports. To give this program that one right:\n"
           "sudo setcap cap_net_bind_service=+ep " + programPath;
}

TStartupSources TStartupSources::System()
{
    return {
        [] { return orb::ListSerialPorts(); },
        [] { return orb::ListLocalAddresses(); },
        [] {
            char caption[orb::kBuildCaptionBufferSize];
            orb::FormatBuildCaption(caption);
            return std::string(caption);
        },
    };
}

TForm1::TForm1(TStartupSources sources)
    : sources_(std::move(sources)), components_(std::make_unique<orb::TComponent>(nullptr))
{
    Form1 = this;
    BuildLayout();
    try {
        // Serving before FormCreate; a port that cannot be bound ends the
        // window's creation here, and with it the program.
        IdTrivialFTPServer1 = new TIdTrivialFTPServer(components_.get());
        IdTrivialFTPServer1->SetDefaultPort(sources_.tftpPort);
        // Requests are noted and their ends recorded for the run's outcome;
        // access stays as the server decides it.
        IdTrivialFTPServer1->OnReadFile = [this](TIdTrivialFTPServer*, std::string& fileName,
                                                 const TPeerInfo& peer, bool&, orb::TStream*&, bool&) {
            NoteReadRequest(fileName, peer);
        };
        IdTrivialFTPServer1->OnTransferComplete = [this](TIdTrivialFTPServer* sender, bool success,
                                                         const TPeerInfo& peer, orb::TStream* stream,
                                                         bool writeOperation) {
            delete stream;  // as the server does without this hook
            if (!writeOperation && runTransfers_)
                runTransfers_->Completed(peer.Address, peer.PortNumber, success, sender->TransferError());
        };
        try {
            IdTrivialFTPServer1->SetActive(true);
        } catch (const EIdCouldNotBindSocket& error) {
            throw orb::Exception(error.Message() + "\n" + PortInUseText(sources_.tftpPort));
        } catch (const EIdSocketError& error) {
            if (error.ErrorCode() != EACCES || sources_.tftpPort >= 1024)
                throw;
            throw orb::Exception(LowPortRefusedText(sources_.tftpPort, error.Message(),
                                                    QCoreApplication::applicationFilePath().toStdString()));
        }

        Comm1 = new TComm(components_.get());
        Comm1->SetDeviceName("Com1");
        Comm1->SetBaudRate(br115200);
        Comm1->SetMonitorEvents(kAllCommEvents);
        Comm1->OnRxChar = [this](orb::TComponent* sender, std::uint32_t count) {
            RunGuarded([&] { Comm1RxChar(sender, count); });
        };
    } catch (...) {
        Form1 = nullptr;
        throw;
    }
    CentreOnDesktop();
    RunGuarded([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // A worker in the middle of a port call finishes it first; the wait
    // keeps serving the UI calls that call may be waiting for.
    orb::ui::WaitUntil([] { return windowLock.try_lock(); });
    if (Form1 == this)
        Form1 = nullptr;
    windowLock.unlock();
    // The serial port may still hand notifications to the window while it
    // closes, so the components go while the controls exist.
    components_.reset();
    Comm1 = nullptr;
    IdTrivialFTPServer1 = nullptr;
}

void TForm1::BuildLayout()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QStringLiteral("Orbeline Update Tool"));
    setFont(PixelFont("MS Sans Serif", 11));
    setFixedSize(kClientWidth, kClientHeight);

    ComboBox1 = MakeList(this, 120, 16, 65, 21);
    connect(ComboBox1, &QComboBox::currentTextChanged, ComboBox1,
            [this](const QString& text) { ComboBox1->setToolTip(text); });
    Label1 = MakeLabel(this, "RS-232 COM port:", 26, 20, 87, 13);
    Button1 = MakeButton(this, "Start", 32, 40, 144, 185, 49);
    Button1->setDefault(true);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setGeometry(0, 202, 361, 33);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(0, 248, 361, 249);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setTabChangesFocus(true);  // Tab moves on; it is not console input
    Memo1->hide();

    Label3 = MakeLabel(this, "Password:", 64, 84, 49, 13);
    Edit2 = MakeEdit(this, "tovel", 120, 80, 121, 21);
    Edit2->setEchoMode(QLineEdit::Password);
    ComboBox2 = MakeList(this, 120, 112, 129, 21);
    Label5 = MakeLabel(this, "Local IP address:", 32, 116, 82, 13);
    Edit1 = MakeEdit(this, "tovel", 120, 48, 121, 21);
    Label2 = MakeLabel(this, "Username:", 64, 52, 51, 13);
    CheckBox1 = new QCheckBox(QStringLiteral("Console Monitor"), this);
    CheckBox1->setGeometry(208, 16, 97, 17);
    Button2 = MakeButton(this, "Exit", 24, 240, 144, 75, 49);

    QWidget* const tabOrder[] = {ComboBox1, Button1, Memo1, Edit2, ComboBox2, Edit1, CheckBox1, Button2};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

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

void SelectFirst(QComboBox* list)
{
    list->setCurrentIndex(0);
    // Device paths can be wider than the box: show their start.
    list->lineEdit()->setCursorPosition(0);
}

}  // namespace

void TForm1::FormCreate(QObject*)
{
    for (const std::string& port : sources_.serialPorts())
        ComboBox1->addItem(QString::fromLocal8Bit(port));
    SelectFirst(ComboBox1);
    ShowWholePortNames();

    for (const std::string& address : sources_.localAddresses())
        ComboBox2->addItem(QString::fromLocal8Bit(address));
    SelectFirst(ComboBox2);

    setWindowTitle(QString::fromLocal8Bit(sources_.caption()));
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

void TForm1::NoteReadRequest(const std::string& fileName, const TPeerInfo& peer)
{
    if (!runTransfers_)
        return;
    std::error_code error;
    const auto size = std::filesystem::file_size(fileName, error);
    runTransfers_->Requested(fileName, peer.Address, peer.PortNumber, error ? 0 : size);
}

void TForm1::Comm1RxChar(orb::TComponent*, std::uint32_t)
{
    std::int32_t waiting = Comm1->InQueCount();
    std::string text;
    // Everything that waits is taken, in as many reads as it needs.
    while (waiting > 0) {
        const std::int32_t got = Comm1->Read(rxBuffer, std::min(waiting, kRxChunk));
        if (got <= 0)
            break;
        consoleText_.Decode(rxBuffer, std::size_t(got), text);
        if (runLog_)
            runLog_->Console(std::string_view(rxBuffer, std::size_t(got)));
        waiting -= got;
    }
    if (text.empty())
        return;
    // Behind text still on its way into the pane, never before it.
    if (Memo1->isHidden() || !hiddenConsole_.empty())
        hiddenConsole_ += text;
    else
        AppendToPane(QString::fromLatin1(text.data(), qsizetype(text.size())));
}

void TForm1::AppendToPane(const QString& text)
{
    // Appended at the end of the document, whatever the caret does: the
    // cost follows the chunk, not the transcript.
    QTextCursor end(Memo1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    QScrollBar* bar = Memo1->verticalScrollBar();
    bar->setValue(bar->maximum());
}

QString TForm1::ConsoleTranscript() const
{
    const std::string_view waiting = std::string_view(hiddenConsole_).substr(hiddenMoved_);
    return Memo1->toPlainText() + QString::fromLatin1(waiting.data(), qsizetype(waiting.size()));
}

qsizetype TForm1::ConsoleTranscriptLength() const
{
    return Memo1->document()->characterCount() - 1 + qsizetype(hiddenConsole_.size() - hiddenMoved_);
}

void TForm1::ClearConsole()
{
    Memo1->clear();
    hiddenConsole_.clear();
    hiddenMoved_ = 0;
    consoleText_.Reset();
}

void TForm1::MoveHiddenConsoleToPane()
{
    // A few milliseconds of Qt's time per slice on a desktop machine.
    constexpr std::size_t kSlice = 64 * 1024;
    if (Memo1->isHidden() || hiddenConsole_.empty())
        return;
    const std::size_t size = std::min(kSlice, hiddenConsole_.size() - hiddenMoved_);
    AppendToPane(QString::fromLatin1(hiddenConsole_.data() + hiddenMoved_, qsizetype(size)));
    hiddenMoved_ += size;
    if (hiddenMoved_ < hiddenConsole_.size()) {
        QTimer::singleShot(0, this, [this] { MoveHiddenConsoleToPane(); });
        return;
    }
    hiddenConsole_.clear();
    hiddenConsole_.shrink_to_fit();
    hiddenMoved_ = 0;
}

void TForm1::Button1Click(QObject*)
{
    // A fresh record of transfers and a log for this run; the images and
    // the logs folder are where the TFTP server serves from.
    runTransfers_ = std::make_shared<orb::update::TTransferLedger>();
    runLog_ = orb::update::TRunLog::Create(std::filesystem::current_path().string());
    runTransfers_->OnChange = [log = runLog_](const orb::update::TTransferRecord& record) {
        log->Transfer(record);
    };
    const std::string noLog = "No log is being written for this run: ";
    if (!runLog_->Writing())
        ShowNotice(noLog + runLog_->Problem() + ".", ApplicationTitle(), TMessageIcon::miInformation);
    runLog_->OnProblem = [noLog](const std::string& problem) {
        ShowNotice(noLog + problem + ".", ApplicationTitle(), TMessageIcon::miInformation);
    };
    // A worker that cannot start leaves the window idle; the error box says why.
    auto worker = std::make_unique<UpdateThread>(true);
    worker->SetFreeOnTerminate(true);
    worker->Start();
    LatestUpdate = worker.release();
    EnableInputs(false);
    ClearConsole();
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
    // waits for the run's end too, so the device is never left mid-update.
    if (!Button1->isEnabled()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void WithComm(const std::function<void(TComm&)>& use)
{
    struct NotifyAfterUnlock {
        ~NotifyAfterUnlock() { orb::ui::Notify(); }
    } notify;
    std::lock_guard lock(windowLock);
    if (!Form1 || !Form1->Comm1)
        throw EWindowGone();
    use(*Form1->Comm1);
}

void SendCommandLine(const char* text)
{
    const std::string line = orb::update::DeviceCommandLine(text);
    WithComm([&](TComm& comm) { comm.Write(line.data(), std::uint32_t(line.size())); });
}

void TForm1::CheckBox1Click(QObject*)
{
    if (CheckBox1->isChecked()) {
        SetOuterHeight(kHeightWithConsole);
        Memo1->show();
        MoveHiddenConsoleToPane();
    } else {
        SetOuterHeight(kHeightWithoutConsole);
        Memo1->hide();
    }
}

void TForm1::Button2Click(QObject*)
{
    close();
}
