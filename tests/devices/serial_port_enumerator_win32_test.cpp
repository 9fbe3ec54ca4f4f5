// Win32 port enumeration: each method with stand-ins for the system, and the fallback order.
#include "devices/serial_port_enumerator.hpp"
#include "devices/serial_port_enumerator_win32.hpp"

#include <gtest/gtest.h>

namespace {

// Stand-ins for GetCommPorts. The answer of the second call is set per test.
std::vector<ULONG> fakePorts;
// Result of the call that fills the buffer, so a read can fail after a successful count.
ULONG secondCallResult = ERROR_SUCCESS;
int fakeCalls = 0;

// Reports the needed count in found and returns ERROR_MORE_DATA when the buffer is missing or too
// small; otherwise it copies fakePorts and returns secondCallResult.
ULONG WINAPI fakeGetCommPorts(PULONG numbers, ULONG count, PULONG found) {
    ++fakeCalls;
    *found = static_cast<ULONG>(fakePorts.size());
    if (numbers == nullptr || count < fakePorts.size())
        return ERROR_MORE_DATA;
    for (std::size_t i = 0; i < fakePorts.size(); ++i)
        numbers[i] = fakePorts[i];
    return secondCallResult;
}

// A port appears between the count and the read.
ULONG WINAPI growingGetCommPorts(PULONG numbers, ULONG count, PULONG found) {
    ++fakeCalls;
    *found = fakeCalls == 1 ? 1 : 2;
    if (numbers == nullptr || count < *found)
        return ERROR_MORE_DATA;
    return ERROR_SUCCESS;
}

}  // namespace

TEST(ListPortsWithGetCommPorts, FormatsPortsInSlotOrder) {
    fakePorts = {12, 3, 1};
    secondCallResult = ERROR_SUCCESS;
    fakeCalls = 0;
    // Numbers keep the order the function gave, so {12, 3, 1} becomes COM12, COM3, COM1, after one
    // count call and one read call.
    EXPECT_EQ(listPortsWithGetCommPorts(fakeGetCommPorts), (std::vector<std::string>{"COM12", "COM3", "COM1"}));
    EXPECT_EQ(fakeCalls, 2);
}

TEST(ListPortsWithGetCommPorts, GivesNothingWhenItCannot) {
    fakePorts = {};
    fakeCalls = 0;
    EXPECT_TRUE(listPortsWithGetCommPorts(fakeGetCommPorts).empty());
    EXPECT_EQ(fakeCalls, 1);  // no second call for no ports

    fakePorts = {4};
    // A read that fails after a successful count gives no ports rather than a partial list.
    secondCallResult = ERROR_ACCESS_DENIED;
    EXPECT_TRUE(listPortsWithGetCommPorts(fakeGetCommPorts).empty());

    fakeCalls = 0;
    // A list that grows between the count and the read also gives an empty result.
    EXPECT_TRUE(listPortsWithGetCommPorts(growingGetCommPorts).empty());

    // A null function pointer, as when GetCommPorts cannot be found, gives an empty list.
    EXPECT_TRUE(listPortsWithGetCommPorts(nullptr).empty());
}

TEST(ListPortsByProbing, OpensComOneToThirtyTwoInOrder) {
    std::vector<std::string> tried;
    const std::atomic<bool> cancel{false};
    // Each port is tried in the \\.\COMn device form, and those that open are listed as plain
    // COMn.
    const auto ports = listPortsByProbing(cancel, [&](const std::string& path) {
        tried.push_back(path);
        return path == "\\\\.\\COM3" || path == "\\\\.\\COM32";
    });
    EXPECT_EQ(ports, (std::vector<std::string>{"COM3", "COM32"}));
    ASSERT_EQ(tried.size(), 32u);
    EXPECT_EQ(tried.front(), "\\\\.\\COM1");
    EXPECT_EQ(tried[9], "\\\\.\\COM10");
    EXPECT_EQ(tried.back(), "\\\\.\\COM32");
}

TEST(ListPortsByProbing, StopsWhenCancelled) {
    std::atomic<bool> cancel{true};
    int tries = 0;
    // A cancel flag that is already set means no port is opened at all.
    EXPECT_TRUE(listPortsByProbing(cancel, [&](const std::string&) { return ++tries > 0; }).empty());
    EXPECT_EQ(tries, 0);

    cancel = false;
    // The flag is checked before each open, so setting it during the second open still lists COM1
    // and COM2 and opens no third port.
    const auto ports = listPortsByProbing(cancel, [&](const std::string&) {
        if (++tries == 2)
            cancel = true;  // stop() while probing
        return true;
    });
    EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM2"}));
}

TEST(FirstNonEmptyPortList, TriesEachMethodOnlyAfterAnEmptyOne) {
    std::vector<int> called;
    // Each method records its number when run and returns its fixed list, so called shows which
    // methods were tried.
    const auto method = [&](int number, std::vector<std::string> result) {
        return [&called, number, result] {
            called.push_back(number);
            return result;
        };
    };
    EXPECT_EQ(firstNonEmptyPortList({method(1, {}), method(2, {"COM4"}), method(3, {"COM9"})}),
              (std::vector<std::string>{"COM4"}));
    EXPECT_EQ(called, (std::vector<int>{1, 2}));

    called.clear();
    EXPECT_EQ(firstNonEmptyPortList({method(1, {"COM7", "COM2"}), method(2, {"COM4"})}),
              (std::vector<std::string>{"COM7", "COM2"}));
    EXPECT_EQ(called, (std::vector<int>{1}));

    called.clear();
    // When every method gives nothing, all of them are tried and the result is empty.
    EXPECT_TRUE(firstNonEmptyPortList({method(1, {}), method(2, {}), method(3, {})}).empty());
    EXPECT_EQ(called, (std::vector<int>{1, 2, 3}));
}

TEST(ListPorts, SystemMethodsRunWithoutFailing) {
    // Under wine GetCommPorts is missing and SetupAPI lists no COM ports; whatever the system
    // has, every name is COM followed by its number.
    const std::atomic<bool> cancel{false};
    // Runs the real system methods; only the COM prefix of each name is checked, since the ports
    // present differ by machine.
    for (const auto& list : {listPortsWithSetupApi(), listPortsWithGetCommPorts(findGetCommPorts()),
                             listPortsByProbing(cancel, openPortExclusively), listPorts(cancel)}) {
        for (const std::string& port : list)
            EXPECT_EQ(port.rfind("COM", 0), 0u) << port;
    }
    // Opening COM255 is expected to fail on a test machine.
    EXPECT_FALSE(openPortExclusively("\\\\.\\COM255"));
}
