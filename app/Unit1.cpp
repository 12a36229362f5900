#include "app/Unit1.h"

#include "app/Application.h"
#include "platform/SysInfo.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <cstring>

TForm1* Form1 = nullptr;

namespace {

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
        // ---- Non-visual components: created here, before FormCreate. ----
        // Owned by components_.get(). A failure here (the TFTP server cannot
        // bind its port) ends the window's creation: it leaves this
        // constructor and the program shows it and ends.
    } catch (...) {
        Form1 = nullptr;
        throw;
    }
    CentreOnDesktop();
    RunGuarded([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // The serial port may still hand notifications to the window while it
    // closes, so the components go while the controls exist.
    components_.reset();
    Comm1 = nullptr;
    IdTrivialFTPServer1 = nullptr;
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::BuildLayout()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QStringLiteral("Orbeline Update Tool"));
    setFont(PixelFont("MS Sans Serif", 11));
    setFixedSize(kClientWidth, kClientHeight);

    ComboBox1 = MakeList(this, 120, 16, 65, 21);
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

    for (const std::string& address : sources_.localAddresses())
        ComboBox2->addItem(QString::fromLocal8Bit(address));
    SelectFirst(ComboBox2);

    setWindowTitle(QString::fromLocal8Bit(sources_.caption()));
}

void TForm1::Comm1RxChar(orb::TComponent*, std::uint32_t)
{
}

void TForm1::Button1Click(QObject*)
{
}

void TForm1::CheckBox1Click(QObject*)
{
    if (CheckBox1->isChecked()) {
        SetOuterHeight(kHeightWithConsole);
        Memo1->show();
    } else {
        SetOuterHeight(kHeightWithoutConsole);
        Memo1->hide();
    }
}

void TForm1::Button2Click(QObject*)
{
    close();
}
