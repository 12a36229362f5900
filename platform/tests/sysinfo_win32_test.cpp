// The port list and the address list as Windows gives them. The port test
// writes values of its own into the serial port key and removes them: it
// runs in the throw-away wine prefix of the test run, never on a PC.
#include "platform/SysInfo.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class SerialKey {
public:
    SerialKey()
    {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    }
    ~SerialKey()
    {
        for (const std::wstring& name : names_)
            RegDeleteValueW(key_, name.c_str());
        RegCloseKey(key_);
    }
    bool Open() const { return key_ != nullptr; }
    void Put(const std::wstring& name, const std::wstring& port)
    {
        RegSetValueExW(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                       DWORD((port.size() + 1) * sizeof(wchar_t)));
        names_.push_back(name);
    }
    void PutNumber(const std::wstring& name, DWORD value)
    {
        RegSetValueExW(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
        names_.push_back(name);
    }

private:
    HKEY key_ = nullptr;
    std::vector<std::wstring> names_;
};

TEST(SerialPortList, lists_the_registry_ports_the_rule_keeps_in_number_order)
{
    SerialKey key;
    ASSERT_TRUE(key.Open());
    key.Put(L"\\Device\\OrbTest0", L"COM57");
    key.Put(L"\\Device\\OrbTest1", L"COM6");   // one digit: 6, listed
    key.Put(L"\\Device\\OrbTest2", L"COM0");   // 0: not a port
    key.Put(L"\\Device\\OrbTest3", L"COM255");
    key.Put(L"\\Device\\OrbTest4", L"CNCA9");  // fourth character a letter
    key.PutNumber(L"\\Device\\OrbTest5", 7);   // no text
    const std::vector<std::string> ports = orb::ListSerialPorts();
    std::vector<std::string> seen;
    for (const std::string& port : ports)
        if (port == "COM6" || port == "COM57" || port == "COM255" || port == "COM0" || port == "CNCA9")
            seen.push_back(port);
    EXPECT_EQ(seen, (std::vector<std::string>{"COM6", "COM57", "COM255"}));
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), orb::NaturalNameLess));
}

TEST(LocalAddresses, end_with_the_loopback_address_once)
{
    const std::vector<std::string> addresses = orb::ListLocalAddresses();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.back(), "127.0.0.1");
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 1);
}

}  // namespace
