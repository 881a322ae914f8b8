// A scrape of /metrics with 50 devices, over loopback, end to end (connect, request, the whole
// response, close): median and 99th percentile, in both formats, beside the rendering alone.
// Usage: bench_metrics_scrape [--scrapes N] (default 2000)

#include "EventLoop.h"
#include "GatewayMetrics.h"
#include "HttpClient.h"
#include "MetricsServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace movara::cli::metrics;
using Clock = std::chrono::steady_clock;

namespace {

// Sends one request and waits for the whole response through the test client. The Accept value is
// the only thing that differs between the two timed formats.
std::string Scrape(int port, const char* accept)
{
    return movara::cli::metrics::test::Ask(port, std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: ") + accept
                                                   + "\r\n\r\n");
}

void Report(const char* what, std::vector<double> us, std::size_t bytes)
{
    std::sort(us.begin(), us.end());
    // The sorted copy is indexed directly: with 2000 samples the median is element 1000 and the
    // 99th percentile element 1980. At least one sample is needed, which the minimum of 10 scrapes
    // in main ensures.
    std::printf("%-34s median %7.1f us  p99 %7.1f us  (%zu bytes)\n", what, us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)], bytes);
}

} // namespace

int main(int argc, char** argv)
{
    int scrapes = 2000;
    // The option counts only when it is the sole one given; any other command line keeps 2000.
    // Text that is no number reads as 0 and is raised to 10, like any smaller count.
    if (argc == 3 && std::strcmp(argv[1], "--scrapes") == 0)
        scrapes = std::max(10, std::atoi(argv[2]));
    std::vector<MonitoredDevice> devices;
    for (int a = 1; a <= 50; ++a)
        devices.push_back({static_cast<std::uint8_t>(a), "Room " + std::to_string(a)});
    GatewayMetrics metrics("raspberrypi-76c449", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "1.0.5", devices);
    // All 5000 records go in before any timing, so each render and scrape below works on the same
    // filled metrics.
    for (int round = 0; round < 100; ++round) {
        for (int a = 1; a <= 50; ++a) {
            TransactionRecord r;
            // Addresses 10, 20, 30, 40 and 50 time out in every round, so 500 of the 5000 records
            // are timeouts.
            r.outcome = a % 10 == 0 ? TransactionRecord::Timeout : TransactionRecord::Reply;
            r.reading = movara::MeasurementReading{static_cast<std::int16_t>(200 + a), static_cast<std::uint16_t>(500 + a)};
            // The response time grows with the address, from 0.0111 s at address 1 to 0.016 s at
            // address 50, so the devices do not all report the same figure.
            r.responseS = 0.011 + a * 0.0001;
            r.timeouts = r.outcome == TransactionRecord::Timeout;
            r.unixTime = 1767000000 + round;
            metrics.Record(static_cast<std::uint8_t>(a), r);
        }
    }
    metrics.SetBroker({0, 5000, 0});

    std::vector<double> render;
    std::size_t renderBytes = 0;
    for (int i = 0; i < scrapes; ++i) {
        const auto t0 = Clock::now();
        renderBytes = metrics.Render(ExpositionFormat::Text).size();
        render.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Report("render, text format", render, renderBytes);

    movara::line::EventLoop loop;
    // The handler holds metrics by reference, so metrics has to outlive the server. Once the
    // serving thread runs, main no longer touches metrics itself.
    MetricsServer server(loop, [&](ExpositionFormat f) { return metrics.Render(f); });
    std::string reason;
    // Port 0 lets the system choose a free port; server.Port() gives the scrapes the one that was
    // chosen.
    if (!server.Listen({"127.0.0.1", 0}, &reason)) {
        std::fprintf(stderr, "bench_metrics_scrape: %s\n", reason.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        // The 20 ms deadline brings the loop back to look at stop even when no request comes in.
        while (!stop)
            loop.RunOnce(Clock::now() + std::chrono::milliseconds(20));
    });
    for (const auto& [name, accept] : {std::pair{"scrape, text format", "text/plain"},
                                       std::pair{"scrape, OpenMetrics", "application/openmetrics-text"}}) {
        std::vector<double> us;
        std::size_t bytes = 0;
        for (int i = 0; i < scrapes; ++i) {
            const auto t0 = Clock::now();
            bytes = Scrape(server.Port(), accept).size();
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        Report(name, us, bytes);
    }
    // The flag is set before the join, or the join would wait forever. The thread uses loop by
    // reference, so it must end before loop goes out of scope.
    stop = true;
    serving.join();
    return 0;
}
