// The walk of the serial device map against a registry filled by reg.exe (under wine on the
// build machine), one table row per state of the key.
#include "RegistryPorts.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kKey = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct Value {
    const char* name;
    const char* type;
    std::string data;
};

struct MapCase {
    const char* name;
    bool keyExists;
    std::vector<Value> values;
    std::vector<std::wstring> names;
    std::string error;
};

void Reg(const std::string& arguments)
{
    const std::string command = "reg " + arguments + " >NUL 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Leaves the key as the row describes it, without the machine's own entries. Everything under
// HKLM\HARDWARE is volatile and reg.exe creates only lasting keys, so the key itself is made
// here when a row has deleted it.
void Fill(const MapCase& row)
{
    if (!row.keyExists) {
        std::system(("reg delete " + std::string(kKey) + " /f >NUL 2>&1").c_str());
        return;
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Reg("delete " + std::string(kKey) + " /va /f");
    for (const Value& v : row.values)
        Reg("add " + std::string(kKey) + " /v \"" + v.name + "\" /t " + v.type + " /d \"" + v.data + "\" /f");
}

class SerialDeviceMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(SerialDeviceMap, GivesTheNamesOrTheRegistryError)
{
    const MapCase& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Fill(row));
    const movara::RegistryPorts ports = movara::ReadRegistryPorts();
    EXPECT_EQ(ports.names, row.names);
    EXPECT_EQ(ports.error, row.error);
}

const std::string kLongName(300, 'C');

INSTANTIATE_TEST_SUITE_P(Registry, SerialDeviceMap, ::testing::Values(
    MapCase{"TwoPortsInOrder", true,
            {{"\\Device\\Serial0", "REG_SZ", "COM1"}, {"\\Device\\Serial2", "REG_SZ", "COM3"}},
            {L"COM1", L"COM3"}, ""},
    MapCase{"HighNumberAsHeld", true, {{"\\Device\\VCP0", "REG_SZ", "COM12"}}, {L"COM12"}, ""},
    MapCase{"ExpandableStringIsText", true, {{"Serial9", "REG_EXPAND_SZ", "COM9"}}, {L"COM9"}, ""},
    MapCase{"EmptyKey", true, {}, {}, ""},
    MapCase{"NoKey", false, {}, {}, ""},
    MapCase{"NumberAfterANameDropsTheNames", true,
            {{"\\Device\\Serial0", "REG_SZ", "COM1"}, {"Bad", "REG_DWORD", "5"}},
            {}, "Invalid data type for 'Bad'"},
    MapCase{"BinaryValue", true, {{"Raw", "REG_BINARY", "0102"}}, {}, "Invalid data type for 'Raw'"},
    MapCase{"DataLongerThanAPortName", true, {{"Long", "REG_SZ", kLongName}}, {},
            "Failed to get data for 'Long'"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
