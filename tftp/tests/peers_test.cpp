// Real TFTP clients (tftp-hpa, atftp, curl, busybox) against the server on
// a free loopback port. Each client runs as a child process while the test
// thread serves as the server's UI thread.
#include "TftpFixture.h"

#include <atomic>
#include <thread>

using namespace tftptest;

namespace {

struct ClientRun {
    int status = -1;
    std::string output;
};

enum Client { kTftpHpa, kAtftp, kCurl, kBusybox };
const char* const kClientNames[] = {"tftp_hpa", "atftp", "curl", "busybox"};

// 33 MiB: more than 65535 blocks of 512 bytes.
constexpr std::size_t kManyBlocks = 33u << 20;

class RealPeerTest : public TftpServerTest {
protected:
    ClientRun Run(const std::string& command)
    {
        ClientRun run;
        std::atomic<bool> done{false};
        const std::string full = "cd " + (dir_ / "served").string() + " && timeout 120 " +
                                 command + " > ../client.out 2>&1";
        std::thread child([&] {
            run.status = std::system(full.c_str());
            done = true;
            orb::ui::Notify();
        });
        orb::ui::WaitUntil([&] { return done.load(); });
        child.join();
        const TIdBytes out = ReadFile((dir_ / "client.out").string());
        run.output.assign(out.begin(), out.end());
        return run;
    }

    std::string Target() const { return "127.0.0.1 " + std::to_string(port); }

    std::string Get(Client client, const std::string& remote, const std::string& local,
                    int blockSize) const
    {
        const std::string bs = std::to_string(blockSize);
        switch (client) {
        case kTftpHpa:
            return "tftp -m binary " + Target() + " -c get '" + remote + "' " + local;
        case kAtftp:
            return "atftp --get -r '" + remote + "' -l " + local +
                   (blockSize ? " --option 'blksize " + bs + "'" : "") + " " + Target();
        case kCurl:
            return "curl -v -sS --path-as-is -o " + local +
                   (blockSize ? " --tftp-blksize " + bs : "") + " 'tftp://127.0.0.1:" +
                   std::to_string(port) + "/" + remote + "'";
        case kBusybox:
            return "busybox tftp -g -r '" + remote + "' -l " + local +
                   (blockSize ? " -b " + bs : "") + " " + Target();
        }
        return "";
    }
};

struct DownloadRow {
    Client client;
    std::size_t size;
    int blockSize;  // 0: no option
};

std::string RowName(const DownloadRow& r)
{
    return std::string(kClientNames[r.client]) + "_" + std::to_string(r.size) + "_bytes" +
           (r.blockSize ? "_blksize_" + std::to_string(r.blockSize) : "");
}

void PrintTo(const DownloadRow& row, std::ostream* os) { *os << RowName(row); }

class Download : public RealPeerTest, public ::testing::WithParamInterface<DownloadRow> {};

TEST_P(Download, is_byte_identical)
{
    const DownloadRow& row = GetParam();
    const TIdBytes content = Pattern(row.size, unsigned(row.size));
    WriteFile("image.dat", content);
    const ClientRun run = Run(Get(row.client, "image.dat", "../copy.dat", row.blockSize));
    EXPECT_EQ(run.status, 0) << run.output;
    const TIdBytes copy = ReadFile((dir_ / "copy.dat").string());
    EXPECT_EQ(copy.size(), content.size()) << run.output;
    EXPECT_TRUE(copy == content);
    ASSERT_TRUE(WaitForCompletions(1, 20000));
    EXPECT_TRUE(completions[0].success);
}

std::vector<DownloadRow> DownloadRows()
{
    // The last size takes more than 65535 blocks of 512 bytes, so block
    // numbers wrap; its rows are the slow ones (see CMakeLists.txt).
    const std::size_t sizes[] = {0, 511, 512, 1024, 2936, 1u << 20, kManyBlocks};
    std::vector<DownloadRow> rows;
    for (Client c : {kTftpHpa, kAtftp, kCurl, kBusybox})
        for (std::size_t size : sizes)
            for (int bs : {0, 1468}) {
                if (bs && c == kTftpHpa)
                    continue;  // this client asks for no options
                rows.push_back({c, size, bs});
            }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Clients, Download, ::testing::ValuesIn(DownloadRows()),
                         [](const auto& info) { return RowName(info.param); });

struct UploadRow {
    Client client;
    std::size_t size;
    int blockSize;
};

void PrintTo(const UploadRow& row, std::ostream* os)
{
    *os << kClientNames[row.client] << " " << row.size << " bytes, blksize " << row.blockSize;
}

class Upload : public RealPeerTest, public ::testing::WithParamInterface<UploadRow> {};

TEST_P(Upload, stores_a_byte_identical_file)
{
    const UploadRow& row = GetParam();
    const TIdBytes content = Pattern(row.size, 99);
    WriteFile((dir_ / "source.dat").string(), content);
    std::string command;
    if (row.client == kTftpHpa)
        command = "tftp -m binary " + Target() + " -c put ../source.dat up.dat";
    else
        command = "atftp --put -l ../source.dat -r up.dat" +
                  (row.blockSize ? " --option 'blksize " + std::to_string(row.blockSize) + "'"
                                 : std::string()) +
                  " " + Target();
    const ClientRun run = Run(command);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(WaitForCompletions(1, 20000));
    EXPECT_TRUE(completions[0].success);
    EXPECT_TRUE(completions[0].writeOperation);
    const TIdBytes stored = ReadFile("up.dat");
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_TRUE(stored == content);
}

std::vector<UploadRow> UploadRows()
{
    return {{kTftpHpa, 0, 0},     {kTftpHpa, 512, 0},       {kTftpHpa, 1u << 20, 0},
            {kAtftp, 0, 0},       {kAtftp, 1u << 20, 0},    {kAtftp, 1u << 20, 1468},
            {kAtftp, 2936, 1468}, {kTftpHpa, kManyBlocks, 0}, {kAtftp, kManyBlocks, 0}};
}

INSTANTIATE_TEST_SUITE_P(Clients, Upload, ::testing::ValuesIn(UploadRows()), [](const auto& info) {
    return std::string(kClientNames[info.param.client]) + "_" + std::to_string(info.param.size) +
           "_bytes" +
           (info.param.blockSize ? "_blksize_" + std::to_string(info.param.blockSize) : "");
});

class Refusal : public RealPeerTest, public ::testing::WithParamInterface<Client> {};

TEST_P(Refusal, each_client_sees_the_reason_for_a_missing_file_and_a_name_leading_out)
{
    const Client client = GetParam();
    WriteFile((dir_ / "outside.dat").string(), Bytes("secret"));
    struct Case {
        const char* remote;
        std::string message;
        int curlStatus;  // curl tells the TFTP code through its exit status
    } cases[] = {
        {"missing.bin", "Cannot open file missing.bin", 68},
        {"../outside.dat", "Access to ../outside.dat denied", 69},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        const ClientRun run = Run(Get(client, c.remote, "../got.dat", 0));
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        if (client == kCurl) {
            EXPECT_EQ(WEXITSTATUS(run.status), c.curlStatus);
        } else if (client != kTftpHpa) {  // which exits 0 whatever happened
            EXPECT_NE(run.status, 0);
        }
    }
    EXPECT_TRUE(completions.empty());
}

INSTANTIATE_TEST_SUITE_P(Clients, Refusal, ::testing::Values(kTftpHpa, kAtftp, kCurl, kBusybox),
                         [](const auto& info) { return std::string(kClientNames[info.param]); });

}  // namespace
