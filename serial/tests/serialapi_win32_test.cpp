// The serial layer on Windows: the layer's records are the system's, bit
// for bit, and an open that fails says why in the operator's words.
#include "platform/SerialApi.h"
#include "platform/PortAccess.h"
#include "platform/SerialApi_win32.h"
#include "serial/Comm.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

::DCB SystemDcb(const orb::DCB& ours)
{
    ::DCB theirs;
    // Copies as many bytes as the system's record holds, so the layer's record must be at least
    // that large. No field is converted: a bit that sits elsewhere in the layer's record turns up
    // under another name in the result.
    std::memcpy(&theirs, &ours, sizeof theirs);
    return theirs;
}

// The flags are split over two records, and each is also checked for some fields it left alone. A
// flag that landed one bit off would leave its own field 0 or set a neighbour that must read 0.
TEST(SerialLayout, every_dcb_bit_field_lands_in_the_system_field_of_its_name)
{
    orb::DCB d;
    d.fBinary = 1;
    // These two controls are two bits wide. The values 2 and 3 need the upper bit, so a field
    // declared one bit wide would fail here.
    d.fDtrControl = 2;
    d.fRtsControl = 3;
    d.fNull = 1;
    d.fAbortOnError = 1;
    ::DCB s = SystemDcb(d);
    EXPECT_EQ(s.fBinary, 1u);
    EXPECT_EQ(s.fParity, 0u);
    EXPECT_EQ(s.fDtrControl, 2u);
    EXPECT_EQ(s.fRtsControl, 3u);
    EXPECT_EQ(s.fNull, 1u);
    EXPECT_EQ(s.fAbortOnError, 1u);
    EXPECT_EQ(s.fOutX, 0u);

    orb::DCB e;
    e.fParity = 1;
    e.fOutxCtsFlow = 1;
    e.fOutxDsrFlow = 1;
    e.fDsrSensitivity = 1;
    e.fTXContinueOnXoff = 1;
    e.fOutX = 1;
    e.fInX = 1;
    e.fErrorChar = 1;
    e.BaudRate = 115200;
    e.ByteSize = 8;
    e.XonChar = 0x11;
    e.EvtChar = 0x7E;
    s = SystemDcb(e);
    // The test never sets the length, so the layer's record must fill it in when it is
    // constructed. The zero flags below rest on the same initial values.
    EXPECT_EQ(s.DCBlength, sizeof(::DCB));
    EXPECT_EQ(s.fBinary, 0u);
    EXPECT_EQ(s.fParity, 1u);
    EXPECT_EQ(s.fOutxCtsFlow, 1u);
    EXPECT_EQ(s.fOutxDsrFlow, 1u);
    EXPECT_EQ(s.fDtrControl, 0u);
    EXPECT_EQ(s.fDsrSensitivity, 1u);
    EXPECT_EQ(s.fTXContinueOnXoff, 1u);
    EXPECT_EQ(s.fOutX, 1u);
    EXPECT_EQ(s.fInX, 1u);
    EXPECT_EQ(s.fErrorChar, 1u);
    EXPECT_EQ(s.fNull, 0u);
    EXPECT_EQ(s.BaudRate, 115200u);
    EXPECT_EQ(s.ByteSize, 8);
    EXPECT_EQ(s.XonChar, 0x11);
    EXPECT_EQ(s.EvtChar, 0x7E);
}

TEST(SerialLayout, comstat_hold_flags_and_counts_match_the_system)
{
    ::COMSTAT s{};
    s.fXoffHold = 1;
    s.fTxim = 1;
    s.cbInQue = 7;
    s.cbOutQue = 9;
    orb::COMSTAT ours;
    // This copy goes from the system to the layer and takes the layer's size, which must not
    // exceed the system's or it would read past s.
    std::memcpy(static_cast<void*>(&ours), &s, sizeof ours);
    EXPECT_EQ(ours.fCtsHold, 0u);
    EXPECT_EQ(ours.fXoffHold, 1u);
    EXPECT_EQ(ours.fTxim, 1u);
    EXPECT_EQ(ours.cbInQue, 7u);
    EXPECT_EQ(ours.cbOutQue, 9u);
}

struct PathRow {
    const char* name;
    std::string typed;
    std::string opened;
};

class PortNames : public ::testing::TestWithParam<PathRow> {};

// Only COM followed by nothing but digits gets the prefix, in either case and with the typed case
// kept: com12 becomes \\.\com12, while COM3x stays as it is. Windows needs the prefix from COM10
// upwards.
TEST_P(PortNames, are_opened_in_the_device_namespace_when_they_are_com_ports)
{
    EXPECT_EQ(orb::SerialDevicePath(GetParam().typed), GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PortNames,
    ::testing::Values(PathRow{"com3", "COM3", "\\\\.\\COM3"},
                      PathRow{"lower_case_com12", "com12", "\\\\.\\com12"},
                      PathRow{"com256", "COM256", "\\\\.\\COM256"},
                      PathRow{"already_prefixed", "\\\\.\\COM4", "\\\\.\\COM4"},
                      PathRow{"no_number", "COM", "COM"},
                      PathRow{"not_only_digits", "COM3x", "COM3x"},
                      PathRow{"a_file", "port.txt", "port.txt"}),
    [](const ::testing::TestParamInfo<PathRow>& row) { return std::string(row.param.name); });

TEST(SerialOpen, failures_say_in_use_or_no_such_port_with_the_system_text)
{
    const orb::TPortAccess denied = orb::PortOpenFailed("COM3", 0, ERROR_ACCESS_DENIED);
    EXPECT_EQ(denied.kind, orb::TPortAccessKind::pkInUse);
    EXPECT_FALSE(denied.reason.empty());
    const orb::TPortAccess missing = orb::PortOpenFailed("com12", 0, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.kind, orb::TPortAccessKind::pkMissing);
    // rfind from position 0 can match only at the start, so this is a prefix test. The size check
    // after it proves that there is text between the brackets.
    EXPECT_EQ(missing.reason.rfind("no such port (", 0), 0u) << missing.reason;
    EXPECT_GT(missing.reason.size(), std::string("no such port ()").size()) << missing.reason;
    // With neither error code set, the kind is pkNotSerial.
    EXPECT_EQ(orb::PortOpenFailed("COM4", 0, 0).kind, orb::TPortAccessKind::pkNotSerial);
}

// Needs a machine without a COM77. Open does not raise here; the failure shows in Enabled and in
// the stored error.
TEST(SerialOpen, a_port_that_does_not_exist_leaves_the_component_closed_with_its_reason)
{
    TThreadComm comm(nullptr);
    comm.SetDeviceName("COM77");
    comm.Open();
    EXPECT_FALSE(comm.Enabled());
    EXPECT_EQ(comm.LastOpenError(), orb::DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(orb::PortOpenFailed("COM77", comm.LastOpenErrno(), comm.LastOpenError()).kind,
              orb::TPortAccessKind::pkMissing);
    // PortAccess is given only the name, and must reach the same verdict as the failed open.
    EXPECT_EQ(orb::PortAccess("COM77").kind, orb::TPortAccessKind::pkMissing);
    EXPECT_FALSE(orb::PortStillThere("COM77"));
}

}  // namespace
