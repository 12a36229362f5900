// Whole runs of the flasher in this process against simulated devices on
// pseudo-terminals. Each simulated device fetches from a loopback address of
// its own (127.0.0.N), as real devices each have their own address. The
// script's waits are the procedure's injected sleep: the two long waits
// before a check last until the device has done what the check looks at
// (a test may wait for something else), the others a thousandth; none
// depends on how fast the machine is.
#include "platform/Sha256.h"
#include "station/RunRecords.h"
#include "testsupport/FreeUdpPort.h"
#include "tftp/IdTrivialFTPServer.h"
#include "tftp/tests/AbandoningPeer.h"
#include "tools/devsim/Device.h"
#include "tools/flash/Fleet.h"
#include "update/tests/ExpectedScript.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace orb::flash;
using orb::devsim::Device;
using orb::devsim::DeviceOptions;
using orb::devsim::DeviceTiming;

namespace {

// A wait that a well-behaved run never comes near: what a broken one hits.
constexpr auto kWaitBound = std::chrono::seconds(60);

using orb::update::test::ExpectedFirstHalf;
using orb::update::test::ExpectedSecondHalf;
using orb::update::test::RandomImage;

// The device has answered the last order to load the first image and said
// its last word on the fetch that order left running: a device held back
// before that order (it waits for another device's request) may get it
// after its first fetch has ended, and then fetches again.
bool FirstImageSettled(const std::string& transcript)
{
    const std::size_t order = transcript.rfind("system firmware load");
    if (order == std::string::npos)
        return false;
    std::size_t fetch = transcript.find("Loading ", order);
    if (fetch == std::string::npos) {
        if (transcript.find("Busy:", order) == std::string::npos)
            return false;  // not answered yet
        fetch = transcript.find("Loading ");  // the fetch already running
    }
    return fetch != std::string::npos && (transcript.find("Flash update succeeded.", fetch) != std::string::npos ||
                                          transcript.find("Flash update failed.", fetch) != std::string::npos);
}

using orb::test::FreeUdpPort;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the device has received once it has read at least as much as
// `expected` (the port's last bytes may still be on their way), bounded.
std::string ReceivedOnceAsLongAs(const Device& device, const std::string& expected)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device.Received().size() < expected.size() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return device.Received();
}

class Fleet : public ::testing::Test {
protected:
    Fleet()
    {
        dir = fs::temp_directory_path() / ("orb-flash-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        images["1.dat"] = RandomImage(70000, 1);
        images["2.dat"] = RandomImage(33000, 2);
        for (const auto& [name, data] : images)
            std::ofstream(dir / name, std::ios::binary) << data;
        settings.address = "127.0.0.1";
        settings.localAddresses = {"192.168.1.10", "127.0.0.1"};
        settings.imagesDir = dir.string();
        settings.tftpPort = FreeUdpPort();
        settings.jsonPath = (dir / "report.json").string();
        settings.width = 120;
        // Before the success test: until the device has said its last word
        // on the first image and its fetch has ended.
        // The flasher keeps no console text: what the device printed is
        // read on the simulated device's side, and a success must also have
        // reached the flasher's watch (its bytes may still be on the way).
        until[80000] = [this](const TDeviceWait& wait) {
            const std::string printed = ByPort(wait.port).Printed();
            return FirstImageSettled(printed) && wait.transferEnded("1.dat") &&
                   (wait.successSeen() || printed.find("Flash update failed.") != std::string::npos);
        };
        // Before the last image's test: until its fetch has ended, or for a
        // device that takes the order and fetches nothing, until it has it.
        until[160000] = [this](const TDeviceWait& wait) {
            if (skipsSecondImage.count(wait.port))
                return ByPort(wait.port).Received() == ExpectedFirstHalf("127.0.0.1") + ExpectedSecondHalf("127.0.0.1");
            return wait.transferEnded("2.dat");
        };
    }

    Device& ByPort(const std::string& port)
    {
        for (const auto& device : devices)
            if (device->PortName() == port)
                return *device;
        throw std::runtime_error("no simulated device on " + port);
    }

    // The procedure's sleep for every device.
    void Wait(const TDeviceWait& wait)
    {
        const auto rule = until.find(wait.milliseconds);
        if (rule == until.end()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait.milliseconds / 1000 + 1));
            return;
        }
        const auto limit = std::chrono::steady_clock::now() + kWaitBound;
        while (!*wait.stop && !rule->second(wait) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    ~Fleet() override
    {
        devices.clear();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        fs::remove(dir.string() + "-outside.dat", ignored);
    }

    // A simulated device, with `adjust` applied, whose port is given to the
    // flasher.
    Device& AddDevice(const std::function<void(DeviceOptions&)>& adjust = nullptr)
    {
        DeviceOptions options;
        options.timing = DeviceTiming::Fast();
        options.tftpPort = std::uint16_t(settings.tftpPort);
        options.tftpSourceAddress = "127.0.0." + std::to_string(devices.size() + 2);
        options.expected = images;
        if (adjust)
            adjust(options);
        devices.push_back(std::make_unique<Device>(options));
        devices.back()->Start();
        if (options.skipSecondImage)
            skipsSecondImage.insert(devices.back()->PortName());
        settings.ports.push_back(devices.back()->PortName());
        return *devices.back();
    }

    int Run(const std::function<void(TFleet&)>& prepare = nullptr)
    {
        TFleet fleet(settings, {output, errors, standardOutput});
        fleet.Wait = [this](const TDeviceWait& wait) { Wait(wait); };
        if (prepare)
            prepare(fleet);
        return fleet.Run();
    }

    nlohmann::json Report() const { return nlohmann::json::parse(ReadFile(settings.jsonPath)); }

    nlohmann::json DeviceReport(const std::string& port) const
    {
        const nlohmann::json report = Report();
        for (const auto& device : report["devices"])
            if (device["port"] == port)
                return device;
        ADD_FAILURE() << "no report for " << port << " in " << Report().dump();
        return {};
    }

    // The device got the whole script, byte for byte, and both images.
    void ExpectUpdated(const Device& device)
    {
        const std::string script = ExpectedFirstHalf("127.0.0.1") + ExpectedSecondHalf("127.0.0.1");
        EXPECT_EQ(ReceivedOnceAsLongAs(device, script), script) << device.PortName();
        std::map<std::string, std::string> fetched;
        for (const auto& image : device.Fetched())
            if (image.ok)
                fetched[image.name] = image.data;
        EXPECT_EQ(fetched, images) << device.PortName();

        const auto report = DeviceReport(device.PortName());
        EXPECT_EQ(report["outcome"], "succeeded");
        EXPECT_EQ(report["last_step"], 13);
        // Each image went to this device, whole, once; and to no other. A
        // device on a busy machine may repeat a request before the first
        // answer comes: the transfers that request starts are this device's
        // too, and the device takes one of them.
        std::vector<std::string> complete;
        for (const auto& transfer : report["transfers"]) {
            EXPECT_EQ(transfer["peer"].get<std::string>().rfind(report["address"].get<std::string>() + ":", 0), 0u);
            if (!transfer["complete"].get<bool>())
                continue;
            complete.push_back(transfer["file"].get<std::string>());
            EXPECT_TRUE(transfer["error"].is_null()) << transfer.dump();
            EXPECT_EQ(transfer["bytes"], images[transfer["file"].get<std::string>()].size()) << report.dump();
            // The digest of what this device itself received.
            EXPECT_EQ(transfer["sha256"], orb::Sha256Hex(fetched[transfer["file"].get<std::string>()]));
        }
        EXPECT_EQ(complete, (std::vector<std::string>{"1.dat", "2.dat"})) << report.dump();
        ASSERT_GE(report["transfers"].size(), 2u) << report.dump();
        EXPECT_EQ(report["transfers"][0]["file"], "1.dat");
        // The log holds the console text, the lines sent and the outcome.
        const std::string log = ReadFile(report["log"].get<std::string>());
        EXPECT_NE(log.find("Flash update succeeded."), std::string::npos);
        EXPECT_NE(log.find("step 11/13 (boot loader: write the image): fis create"), std::string::npos) << log;
        EXPECT_NE(log.find("step 2/13 (log in: password): ********"), std::string::npos);
        EXPECT_EQ(log.find("(log in: password): tovel"), std::string::npos);
        EXPECT_NE(log.find("2.dat to " + report["address"].get<std::string>() + ":"), std::string::npos);
        EXPECT_NE(log.find("complete after step 13/13: Operation complete!"), std::string::npos);
        const nlohmann::json checked = Report()["image_files"];
        ASSERT_EQ(checked.size(), 2u) << Report().dump();
        for (const auto& image : checked) {
            const std::string name = image["file"];
            const std::string sha256 = orb::Sha256Hex(images[name]);
            EXPECT_EQ(image["sha256"], sha256);
            EXPECT_EQ(image["bytes"], images[name].size());
            EXPECT_NE(log.find("image   at Start " + name + " " + std::to_string(images[name].size()) +
                               " bytes, SHA-256 " + sha256 + "\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("bytes: delivered, SHA-256 " + sha256 + "\n"), std::string::npos) << log;
        }
    }

    fs::path dir;
    std::map<std::string, std::string> images;
    TFlashSettings settings;
    TStringOutput output;
    TStringOutput errors;
    TStringOutput standardOutput;  // the report, when its path is "-"
    std::vector<std::unique_ptr<Device>> devices;
    std::set<std::string> skipsSecondImage;
    // The script's waits that last until something happens, by length; each
    // also ends when its device is stopped.
    std::map<std::uint32_t, std::function<bool(const TDeviceWait&)>> until;
};

class FleetOfSize : public Fleet, public ::testing::WithParamInterface<int> {};

TEST_P(FleetOfSize, every_device_gets_the_whole_script_and_both_images)
{
    for (int i = 0; i < GetParam(); ++i)
        AddDevice();
    EXPECT_EQ(Run(), esAllSucceeded) << output.Text();
    for (const auto& device : devices)
        ExpectUpdated(*device);
    EXPECT_TRUE(Report()["unattributed_transfers"].empty());
    EXPECT_EQ(Report()["exit_status"], 0);
    // Not a terminal: one line per step per device, then the table.
    const std::string text = output.Text();
    for (const auto& device : devices) {
        EXPECT_NE(text.find(device->PortName() + " step 13 of 13: load and flash 2.dat"), std::string::npos);
        EXPECT_NE(text.find(device->PortName() + " succeeded"), std::string::npos);
    }
    EXPECT_NE(text.find("PORT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Devices, FleetOfSize, ::testing::Values(1, 4, 16),
                         [](const auto& info) { return std::to_string(info.param) + "_devices"; });

TEST_F(Fleet, a_failing_a_hanging_up_and_a_missing_device_each_end_alone_with_their_reason)
{
    Device& good = AddDevice();
    Device& failing = AddDevice([](DeviceOptions& o) { o.fail = true; });
    Device& noSecondImage = AddDevice([](DeviceOptions& o) { o.skipSecondImage = true; });
    Device& hangingUp = AddDevice([](DeviceOptions& o) {
        // In the long wait of step 5, before its fetch.
        o.hangupAfterBytes = long(ExpectedFirstHalf("127.0.0.1").size());
    });
    settings.ports.push_back("/dev/orb-flash-no-such-port");
    Device& good2 = AddDevice();

    EXPECT_EQ(Run(), esSomeFailed) << output.Text();

    ExpectUpdated(good);
    ExpectUpdated(good2);

    const auto failed = DeviceReport(failing.PortName());
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_EQ(failed["reason"], "The device received \"1.dat\" but did not report \"Flash update succeeded.\".");
    EXPECT_EQ(failed["last_step"], 5);
    EXPECT_EQ(ReceivedOnceAsLongAs(failing, ExpectedFirstHalf("127.0.0.1")), ExpectedFirstHalf("127.0.0.1"));

    // The whole script went out, but the device never fetched "2.dat".
    const auto second = DeviceReport(noSecondImage.PortName());
    EXPECT_EQ(second["outcome"], "failed");
    EXPECT_EQ(second["reason"], "The device never asked for \"2.dat\".");
    EXPECT_EQ(second["last_step"], 13);

    const auto hungUp = DeviceReport(hangingUp.PortName());
    EXPECT_EQ(hungUp["outcome"], "failed");
    EXPECT_NE(hungUp["reason"].get<std::string>().find("hung up or was unplugged at step 5 of 13"),
              std::string::npos)
        << hungUp.dump();

    const auto missing = DeviceReport("/dev/orb-flash-no-such-port");
    EXPECT_EQ(missing["outcome"], "failed");
    EXPECT_EQ(missing["reason"], "Cannot open /dev/orb-flash-no-such-port: No such file or directory.");
    EXPECT_EQ(missing["last_step"], 0);
    EXPECT_EQ(Report()["exit_status"], 1);
}

struct PreflightCase {
    const char* name;
    std::function<void(TFlashSettings&, const fs::path& dir)> spoil;
    const char* says;
};

class Preflight : public Fleet, public ::testing::WithParamInterface<PreflightCase> {};

TEST_P(Preflight, an_input_that_cannot_work_ends_the_program_before_anything_is_sent)
{
    Device& device = AddDevice();
    // An earlier run's report, which must not be taken for this run's.
    std::ofstream(settings.jsonPath) << R"({"exit_status": 0, "devices": []})";
    GetParam().spoil(settings, dir);
    EXPECT_EQ(Run(), esNotStarted);
    // Once, on the error output, and nowhere else.
    const std::string text = errors.Text();
    EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
    EXPECT_EQ(text.find(GetParam().says), text.rfind(GetParam().says)) << text;
    EXPECT_EQ(text.find("Nothing was sent."), std::string::npos) << text;
    EXPECT_NE(text.find("Nothing was sent to any device."), std::string::npos);
    EXPECT_EQ(output.Text(), "");
    EXPECT_EQ(device.Received(), "");
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // The report says why, or, when its own path is the problem, the old
    // one is at least not left looking like this run's.
    if (fs::is_regular_file(settings.jsonPath)) {
        const nlohmann::json report = Report();
        EXPECT_EQ(report["exit_status"], 2);
        // Exactly the errors printed.
        std::string printed;
        for (const auto& error : report["errors"])
            printed += "orbeline-flash: " + error.get<std::string>() + "\n";
        EXPECT_EQ(printed + "Nothing was sent to any device.\n", text);
        EXPECT_EQ(report.dump().find("s3cret"), std::string::npos) << report.dump();
    } else {
        EXPECT_NE(text.find("The report " + settings.jsonPath), std::string::npos) << text;
    }
}

// Devices whose addresses a fleet file gives start at once: none is held
// back for another's request, each is named by its label, and the learned
// ones are kept for the next run, which needs no queue either.
TEST_F(Fleet, a_fleet_file_and_learned_addresses_start_every_device_at_once)
{
    for (int i = 0; i < 3; ++i)
        AddDevice();
    settings.stateDir = (dir / "state").string();
    settings.fleetPath = (dir / "fleet.csv").string();
    // The first two from the file (the ports alone name the run); the third
    // is not in it this time: its address is learned.
    std::ofstream(settings.fleetPath) << "# line 3\nport,address,label\n"
                                      << devices[1]->PortName() << ",127.0.0.3,bay 2\n"
                                      << devices[0]->PortName() << ",127.0.0.2\n";
    EXPECT_EQ(Run(), esAllSucceeded) << output.Text();
    for (const auto& device : devices)
        ExpectUpdated(*device);
    EXPECT_EQ(DeviceReport(devices[1]->PortName())["label"], "bay 2");
    EXPECT_TRUE(DeviceReport(devices[0]->PortName())["label"].is_null());
    EXPECT_EQ(DeviceReport(devices[2]->PortName())["address"], "127.0.0.4");
    EXPECT_NE(DeviceReport(devices[1]->PortName())["log"].get<std::string>().find("_bay_2_pts_"), std::string::npos);
    EXPECT_NE(output.Text().find("bay 2 (" + devices[1]->PortName() + ") succeeded"), std::string::npos)
        << output.Text();
    // Only the one device of unknown address was learned.
    const std::string learned = ReadFile(dir / "state" / "learned-addresses");
    EXPECT_EQ(learned, devices[2]->PortName() + "\t127.0.0.4\n");

    // The next run: no fleet file; the learned device starts without
    // waiting, and two of unknown address queue as before.
    settings.fleetPath.clear();
    settings.ports = {devices[2]->PortName(), devices[0]->PortName(), devices[1]->PortName()};
    EXPECT_EQ(Run(), esAllSucceeded) << output.Text();
    for (const auto& device : devices)
        EXPECT_EQ(DeviceReport(device->PortName())["outcome"], "succeeded");
    EXPECT_EQ(DeviceReport(devices[2]->PortName())["transfers"][0]["attributed_by"],
              "from the device's address 127.0.0.4");
    // One line a port, in the order of the ports' names (which the system
    // numbers as it likes when other programs hold terminals too).
    const std::map<std::string, std::string> all = {{devices[0]->PortName(), "127.0.0.2"},
                                                    {devices[1]->PortName(), "127.0.0.3"},
                                                    {devices[2]->PortName(), "127.0.0.4"}};
    std::string expected;
    for (const auto& [port, address] : all)
        expected += port + "\t" + address + "\n";
    EXPECT_EQ(ReadFile(dir / "state" / "learned-addresses"), expected);
}

// A learned address that the device no longer fetches from (the device was
// swapped on that port): its request is still given to it, by elimination,
// and the address it came from replaces the old one, with a note.
TEST_F(Fleet, a_learned_address_that_turns_out_wrong_is_unlearned_with_a_note)
{
    Device& device = AddDevice();
    settings.stateDir = (dir / "state").string();
    fs::create_directories(settings.stateDir);
    std::ofstream(dir / "state" / "learned-addresses") << device.PortName() << "\t127.0.0.99\n";
    EXPECT_EQ(Run(), esAllSucceeded) << output.Text();
    ExpectUpdated(device);
    EXPECT_NE(output.Text().find("The address 127.0.0.99 learned for " + device.PortName() +
                                 " in an earlier run is unlearned: its request for 1.dat came from 127.0.0.2."),
              std::string::npos)
        << output.Text();
    EXPECT_NE(ReadFile(DeviceReport(device.PortName())["log"].get<std::string>()).find("127.0.0.99 learned"),
              std::string::npos);
    EXPECT_EQ(ReadFile(dir / "state" / "learned-addresses"), device.PortName() + "\t127.0.0.2\n");
}

// A socket that holds a UDP port for the length of a test.
struct HeldPort {
    HeldPort(int port)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~HeldPort() { ::close(fd); }
    int fd;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Preflight,
    ::testing::Values(
        // The checks and their table are update/'s; the flasher names every
        // problem they find, at once.
        PreflightCase{"several_problems_at_once",
                      [](TFlashSettings& s, const fs::path& d) {
                          s.address = "10.0.0";
                          fs::remove(d / "1.dat");
                          std::ofstream(d / "2.dat", std::ios::trunc);
                      },
                      "orbeline-flash: The local IP address \"10.0.0\" is not an IPv4 address (four numbers from 0 "
                      "to 255 with dots between, like 192.168.1.10).\n"
                      "orbeline-flash: The image file \"1.dat\" is not in "},
        // What only the flasher decides, and one input row that shows the
        // password is not written where its problem is.
        PreflightCase{"password_with_a_line_end",
                      [](TFlashSettings& s, const fs::path&) { s.password = "s3cret\rreset"; },
                      "The password holds a control character (0x0D at byte 7 of 12)"},
        PreflightCase{"address_not_this_pcs",
                      [](TFlashSettings& s, const fs::path&) { s.address = "192.168.1.11"; },
                      "The local IP address 192.168.1.11 is not one of this PC's (192.168.1.10, 127.0.0.1): "},
        PreflightCase{"report_path_a_folder",
                      [](TFlashSettings& s, const fs::path& d) {
                          s.jsonPath = (d / "reports").string();
                          fs::create_directory(s.jsonPath);
                      },
                      "/reports cannot be written: it is a folder."},
        PreflightCase{"report_folder_missing",
                      [](TFlashSettings& s, const fs::path& d) { s.jsonPath = (d / "no" / "r.json").string(); },
                      "/no/r.json cannot be written: No such file or directory."},
        // The TFTP server refuses such a link; the flasher, which reads the
        // images itself, refuses it too.
        PreflightCase{"image_a_link_out_of_the_folder",
                      [](TFlashSettings&, const fs::path& d) {
                          const fs::path outside = d.parent_path() / (d.filename().string() + "-outside.dat");
                          std::ofstream(outside) << "not an image of this folder";
                          fs::remove(d / "1.dat");
                          fs::create_symlink(outside, d / "1.dat");
                      },
                      "is refused: it leads out of the folder (the TFTP server would not serve it either)."},
        // A bad fleet file names its line; the file's own table of lines is
        // fleet_file_test's.
        PreflightCase{"fleet_file_line_that_does_not_parse",
                      [](TFlashSettings& s, const fs::path& d) {
                          s.fleetPath = (d / "fleet.csv").string();
                          std::ofstream(s.fleetPath) << "port,address\n# bay 1\n" << s.ports[0] << ",127.0.0.300\n";
                      },
                      "/fleet.csv:3: \"127.0.0.300\" is not an IPv4 address"},
        PreflightCase{"fleet_file_port_not_given",
                      [](TFlashSettings& s, const fs::path& d) {
                          s.fleetPath = (d / "fleet.csv").string();
                          std::ofstream(s.fleetPath) << "port,address\n" << s.ports[0] << ",127.0.0.2\n/dev/ttyS77,127.0.0.3\n";
                      },
                      "/fleet.csv:3: the port /dev/ttyS77 is not one of the ports given"},
        PreflightCase{"fleet_file_alone_naming_a_missing_port",
                      [](TFlashSettings& s, const fs::path& d) {
                          s.fleetPath = (d / "fleet.csv").string();
                          std::ofstream(s.fleetPath) << "port,address\n" << s.ports[0] << ",127.0.0.2\n/dev/orb-no-such,127.0.0.3\n";
                          s.ports.clear();
                      },
                      "/fleet.csv:3: the port /dev/orb-no-such does not exist"},
        PreflightCase{"fleet_file_missing",
                      [](TFlashSettings& s, const fs::path& d) { s.fleetPath = (d / "none.csv").string(); },
                      "/none.csv: the fleet file cannot be read"},
        PreflightCase{"tftp_port_taken",
                      [](TFlashSettings& s, const fs::path&) {
                          static std::unique_ptr<HeldPort> held;
                          held = std::make_unique<HeldPort>(s.tftpPort);
                      },
                      "orbeline-flash: Could not bind socket. Address and port are already in use.\nUDP port "}),
    [](const auto& info) { return std::string(info.param.name); });

// A port the server cannot take is told in the words the windows' error box
// uses; the flasher's line only adds its name and that nothing went out.
TEST_F(Fleet, a_tftp_port_in_use_is_told_in_the_windows_words)
{
    Device& device = AddDevice();
    const HeldPort held(settings.tftpPort);
    TIdTrivialFTPServer windows(nullptr);
    std::string windowsText;
    try {
        orb::station::StartTftpServer(windows, settings.tftpPort);
    } catch (const orb::Exception& error) {
        windowsText = error.Message();
    }
    ASSERT_NE(windowsText.find("UDP port " + std::to_string(settings.tftpPort) + " is in use by "), std::string::npos)
        << windowsText;
    EXPECT_EQ(Run(), esNotStarted);
    EXPECT_EQ(errors.Text(), "orbeline-flash: " + windowsText + "\nNothing was sent to any device.\n");
    EXPECT_EQ(device.Received(), "");
}

// The whole bytes of the first `steps` lines of the script.
std::string ScriptPrefix(int steps)
{
    const std::string all = ExpectedFirstHalf("127.0.0.1") + ExpectedSecondHalf("127.0.0.1");
    std::size_t end = 0;
    for (int i = 0; i < steps; ++i)
        end = all.find('\r', end) + 1;
    // Line 7 is Ctrl-C and its carriage return: the 0x03 is no line end.
    return all.substr(0, end);
}

// Runs `action` on a thread of its own once `ready` holds (bounded), as a
// user who presses a key when the screen shows something.
class When {
public:
    When(std::function<bool()> ready, std::function<void()> action)
        : thread_([ready, action] {
              const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!ready() && std::chrono::steady_clock::now() < limit)
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              action();
          })
    {
    }
    ~When() { thread_.join(); }

private:
    std::thread thread_;
};

bool HasReceived(const Device& device, int steps)
{
    return device.Received() == ScriptPrefix(steps);
}

TEST_F(Fleet, ctrl_c_on_a_terminal_asks_first_then_stops_every_device_at_a_whole_line)
{
    settings.terminal = true;
    Device& a = AddDevice();
    Device& b = AddDevice();
    // Both hold in the long wait after step 11 until they are stopped.
    until[180000] = [](const TDeviceWait&) { return false; };
    std::string question;
    std::unique_ptr<When> second;
    const int status = Run([&](TFleet& fleet) {
        fleet.OnStepBegun = [&](const std::string& port, int step) {
            // On the UI thread, where Interrupt runs at once.
            if (step == 6 && port == a.PortName()) {
                fleet.Interrupt();
                question = output.Text();
                // Confirmed while both are in the long wait after step 11.
                second = std::make_unique<When>([&] { return HasReceived(a, 11) && HasReceived(b, 11); },
                                                [&] { fleet.Interrupt(); });
            }
        };
    });
    second.reset();
    EXPECT_EQ(status, esSomeFailed);
    EXPECT_NE(question.find("Stop now?"), std::string::npos) << question;
    EXPECT_NE(question.find(a.PortName() + " at step"), std::string::npos);
    EXPECT_NE(question.find(b.PortName() + " at step"), std::string::npos);
    for (Device* device : {&a, &b}) {
        const auto report = DeviceReport(device->PortName());
        EXPECT_EQ(report["outcome"], "stopped");
        EXPECT_EQ(report["last_step"], 11);
        EXPECT_NE(report["reason"].get<std::string>().find("stopped at step 11 of 13"), std::string::npos);
        // Nothing after step 11, and no line cut short.
        EXPECT_EQ(device->Received(), ScriptPrefix(11)) << device->PortName();
    }
    EXPECT_NE(output.Text().find("Stopping at the second Ctrl-C."), std::string::npos);
}

TEST_F(Fleet, ctrl_c_not_confirmed_lets_the_update_go_on)
{
    settings.terminal = true;
    settings.confirmMs = 200;
    Device& a = AddDevice();
    // The run is still going when the question lapses.
    until[180000] = [this](const TDeviceWait&) {
        return output.Text().find("Not stopped: the update goes on.") != std::string::npos;
    };
    bool asked = false;
    const int status = Run([&](TFleet& fleet) {
        fleet.OnStepBegun = [&](const std::string&, int step) {
            if (step == 5 && !asked) {
                asked = true;
                fleet.Interrupt();
            }
        };
    });
    EXPECT_EQ(status, esAllSucceeded);
    EXPECT_NE(output.Text().find("Not stopped: the update goes on."), std::string::npos);
    ExpectUpdated(a);
}

struct StopCase {
    const char* name;
    bool terminal;
    bool terminate;  // SIGTERM rather than SIGINT
};

class StopAtOnce : public Fleet, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAtOnce, stops_without_asking)
{
    settings.terminal = GetParam().terminal;
    Device& a = AddDevice();
    until[80000] = [](const TDeviceWait&) { return false; };  // held there until stopped
    std::unique_ptr<When> stop;
    const int status = Run([&](TFleet& fleet) {
        stop = std::make_unique<When>([&] { return HasReceived(a, 5); },
                                      [&] { GetParam().terminate ? fleet.Terminate() : fleet.Interrupt(); });
    });
    stop.reset();
    EXPECT_EQ(status, esSomeFailed);
    EXPECT_EQ(output.Text().find("Stop now?"), std::string::npos);
    const auto report = DeviceReport(a.PortName());
    EXPECT_EQ(report["outcome"], "stopped");
    EXPECT_EQ(report["last_step"], 5);
    EXPECT_EQ(a.Received(), ScriptPrefix(5));
}

TEST_F(Fleet, a_stop_signal_before_the_first_line_stops_every_device_before_it_and_reports)
{
    // The report to standard output: the view's text stays apart from it.
    settings.jsonPath = "-";
    Device& a = AddDevice();
    Device& b = AddDevice();
    const int status = Run([&](TFleet& fleet) { fleet.Terminate(); });
    EXPECT_EQ(status, esSomeFailed);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // anything in flight would arrive
    const nlohmann::json report = nlohmann::json::parse(standardOutput.Text());
    EXPECT_EQ(report["exit_status"], 1);
    for (Device* device : {&a, &b}) {
        EXPECT_EQ(device->Received(), "") << device->PortName();
        nlohmann::json entry;
        for (const auto& d : report["devices"])
            if (d["port"] == device->PortName())
                entry = d;
        EXPECT_EQ(entry["outcome"], "stopped") << report.dump();
        EXPECT_EQ(entry["last_step"], 0);
        const std::string log = ReadFile(entry["log"].get<std::string>());
        EXPECT_NE(log.find("outcome stopped after step 0/13"), std::string::npos) << log;
    }
    EXPECT_EQ(output.Text().find("\"exit_status\""), std::string::npos);
    EXPECT_NE(output.Text().find("Stopped before the first line."), std::string::npos) << output.Text();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAtOnce,
                         ::testing::Values(StopCase{"sigterm_on_a_terminal", true, true},
                                           StopCase{"sigint_without_a_terminal", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device of unknown address whose request never comes (its fetch goes
// to another port) holds the queue: the ones behind it fail alone once
// their queue limit is spent, long before the claim ahead goes stale, and
// nothing more is sent to them.
TEST_F(Fleet, a_device_held_in_the_queue_past_its_limit_fails_alone_with_its_reason)
{
    settings.staggerLimitMs = 60000;
    settings.queueLimitMs = 300;
    Device& silent = AddDevice([](DeviceOptions& o) { o.tftpPort = 9; });
    Device& behind = AddDevice();
    // Behind the silent one: its login waits until the other's load line is out.
    until[100] = [&](const TDeviceWait& wait) {
        return wait.port != behind.PortName() || silent.Received().size() >= ScriptPrefix(4).size();
    };
    // The silent one's claim stands until the other has failed.
    until[80000] = [&](const TDeviceWait& wait) {
        return wait.port != silent.PortName() || output.Text().find("Its address was not learned") != std::string::npos;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), esSomeFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const auto report = DeviceReport(behind.PortName());
    EXPECT_EQ(report["outcome"], "failed");
    EXPECT_NE(report["reason"].get<std::string>().find("Its address was not learned: it waited 300 ms for other devices "
                                                       "of unknown address"),
              std::string::npos)
        << report.dump();
    EXPECT_EQ(ReceivedOnceAsLongAs(behind, ScriptPrefix(3)), ScriptPrefix(3));
    EXPECT_TRUE(report["transfers"].empty()) << report.dump();
    // The silent one went its own way: no request, so no success.
    EXPECT_EQ(DeviceReport(silent.PortName())["outcome"], "failed");
}

// A stop reaches every device wherever it is: held in the queue behind a
// device whose request never comes, or in a long wait of the script.
TEST_F(Fleet, a_stop_ends_a_queued_fleet_promptly_each_device_with_its_reason)
{
    settings.staggerLimitMs = 60000;
    settings.queueLimitMs = 60000;
    Device& silent = AddDevice([](DeviceOptions& o) { o.tftpPort = 9; });
    std::vector<Device*> queued, known;
    for (int i = 0; i < 7; ++i)
        queued.push_back(&AddDevice());
    std::string fleetText = "port,address\n";
    for (int i = 0; i < 4; ++i) {
        known.push_back(&AddDevice());
        fleetText += known.back()->PortName() + ",127.0.0." + std::to_string(devices.size() + 1) + "\n";
    }
    settings.fleetPath = (dir / "fleet.csv").string();
    std::ofstream(settings.fleetPath) << fleetText;
    until[100] = [&](const TDeviceWait& wait) {
        return wait.port == silent.PortName() || silent.Received().size() >= ScriptPrefix(4).size();
    };
    until[80000] = [](const TDeviceWait&) { return false; };  // until stopped
    std::unique_ptr<When> stop;
    std::chrono::steady_clock::time_point stoppedAt;
    const int status = Run([&](TFleet& fleet) {
        stop = std::make_unique<When>(
            [&] {
                for (Device* device : queued)
                    if (!HasReceived(*device, 3))
                        return false;
                for (Device* device : known)
                    if (!HasReceived(*device, 5))
                        return false;
                return HasReceived(silent, 5);
            },
            [&] {
                // Long enough for the queued ones to be held at their load line.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stoppedAt = std::chrono::steady_clock::now();
                fleet.Interrupt();
            });
    });
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    stop.reset();
    EXPECT_EQ(status, esSomeFailed);
    // Promptly: a stop is taken between two lines and at every poll of a
    // wait; the bound is wide for a busy machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    const auto expect = [&](const Device& device, int step) {
        const auto report = DeviceReport(device.PortName());
        EXPECT_EQ(report["outcome"], "stopped") << report.dump();
        EXPECT_NE(report["reason"].get<std::string>().find("stopped at step " + std::to_string(step) + " of 13"),
                  std::string::npos)
            << report.dump();
        EXPECT_EQ(device.Received(), ScriptPrefix(step)) << device.PortName();
    };
    expect(silent, 5);
    for (Device* device : queued)
        expect(*device, 3);
    for (Device* device : known)
        expect(*device, 5);
    EXPECT_NE(output.Text().find("Stopping at the interrupt."), std::string::npos) << output.Text();
}

struct AbandonCase {
    const char* name;
    tftptest::AbandoningPeer::How how;
    const char* error;  // of the transfer, as the server reports it
};

class AbandonedFetch : public Fleet, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedFetch, names_the_tftp_error_in_the_reason_the_report_and_the_log)
{
    // The wait of step 5 lasts until the test's fetch has ended.
    until[80000] = [](const TDeviceWait& wait) { return wait.transferEnded("1.dat"); };
    // A give-up long enough that a busy machine's pause between the peer's
    // two ACKs is not taken for its silence.
    settings.tftpTimings = {.FirstResendMs = 500, .MaxResendMs = 1000, .GiveUpMs = 3000, .DallyMs = 300,
                            .RepeatFloorMs = 20};
    // The device's own fetch goes nowhere; the test fetches from its address.
    Device& device = AddDevice([](DeviceOptions& o) { o.tftpPort = 9; });
    const std::string address = "127.0.0.2";
    std::string problem = "never fetched";
    std::unique_ptr<When> fetch;
    const int status = Run([&](TFleet&) {
        fetch = std::make_unique<When>([&] { return HasReceived(device, 5); }, [&] {
            tftptest::AbandoningPeer peer(address);
            problem = peer.Run(settings.tftpPort, "1.dat", 2, GetParam().how, 0, "cancelled by the test");
        });
    });
    fetch.reset();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(status, esSomeFailed);
    const std::string error = GetParam().error;
    const std::string reason = "The device asked for \"1.dat\", but the transfer failed: " + error + ".";
    const auto report = DeviceReport(device.PortName());
    EXPECT_EQ(report["outcome"], "failed");
    EXPECT_EQ(report["reason"], reason);
    EXPECT_EQ(report["address"], address);
    ASSERT_EQ(report["transfers"].size(), 1u) << report.dump();
    EXPECT_FALSE(report["transfers"][0]["complete"].get<bool>());
    EXPECT_EQ(report["transfers"][0]["error"], error);
    EXPECT_NE(output.Text().find(error), std::string::npos) << output.Text();
    const std::string log = ReadFile(report["log"].get<std::string>());
    EXPECT_NE(log.find("70000 bytes: failed (" + error + ")\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AbandonedFetch,
    ::testing::Values(AbandonCase{"aborted_with_a_tftp_error", tftptest::AbandoningPeer::How::SendError,
                                  "the peer sent TFTP error 0 \"cancelled by the test\""},
                      AbandonCase{"fallen_silent", tftptest::AbandoningPeer::How::FallSilent, "no answer for 3 s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
