// Prometheus's own linter on the gateway's metrics: every family and label as a busy line has
// them (readings, a silent device, exceptions, rejected frames, the broker's counts).

#include "GatewayMetrics.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace movara::cli::metrics;

namespace {

// Gives each of three addresses a different outcome, so that one rendering holds the families for
// replies, exceptions, timeouts and rejected frames. The quotes in one name and the empty third
// name put the escaping of labels before the linter too.
GatewayMetrics BusyLine()
{
    GatewayMetrics m("host-1a2b3c", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "1.0.5",
                     {{1, "Boiler room"}, {2, "Office \"north\""}, {3, ""}});
    TransactionRecord reply;
    reply.outcome = TransactionRecord::Reply;
    reply.reading = movara::MeasurementReading{-52, 999};
    reply.responseS = 0.0113;
    reply.unixTime = 1767000000.25;
    m.Record(1, reply);
    TransactionRecord refused;
    refused.outcome = TransactionRecord::Exception;
    refused.exceptionCode = 3;
    refused.responseS = 0.009;
    m.Record(2, refused);
    TransactionRecord silent;
    silent.requests = 3;
    silent.timeouts = 3;
    silent.rejected = {{"wrong_address", 2}};
    m.Record(3, silent);
    m.SetBroker({4, 1200, 7});
    return m;
}

TEST(Promtool, FindsNothingToLint)
{
    const movara::test::TempDir dir("promtool");
    const std::string file = dir.Path("metrics.txt");
    const std::string report = dir.Path("report.txt");
    // The temporary stream closes here, so the file is complete before promtool reads it.
    std::ofstream(file) << BusyLine().Render(ExpositionFormat::Text);
    // 2>&1 stands after the redirection to the report, so that error output lands there as well.
    const int status = std::system(("promtool check metrics < " + file + " > " + report + " 2>&1").c_str());
    std::ifstream in(report);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The exit status means something only if the shell ended normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    // The report must be empty as well, so that a remark fails the test even with status 0.
    EXPECT_EQ(said, "");
}

} // namespace
