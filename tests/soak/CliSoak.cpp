// Soak of the live transactions: the four commands of movara-cli, mixed at random with random
// settings, run in-process through the same Session the CLI uses, against simulators that put
// noise on the line, split their replies anywhere (a single first or last byte too) or serve
// several transmitters on one line. Every answer must carry exactly what the simulator holds
// (tracked here from the writes sent), or be a timeout; never a wrong value.
//
// Several simulators run side by side, one Session and event loop each on a thread of its own.

#include "Process.h"
#include "Session.h"
#include "TextConv.h"


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace movara::cli::soak {
namespace {

using movara::test::SimProcess;

constexpr int kTimeoutMs = 120;
const Wait kWait{kTimeoutMs, 0};

// The line conditions, one simulator each. The session frames a reply by what it awaits, so
// noise ahead of a reply and replies cut anywhere still complete.
struct LineCondition {
    const char* name;
    std::vector<std::string> simArgs;
    std::uint8_t exceptionCode = 0; // the simulator refuses everything with this code
    int devices = 1;                // transmitters on the line, at addresses 1, 2, ...
};

const std::vector<LineCondition>& Conditions()
{
    static const std::vector<LineCondition> conditions{
        {"noise+split3", {"--noise", "--split", "3:15"}},
        {"noise+split12", {"--noise", "--split", "12:15"}},
        {"noise+split8", {"--noise", "--split", "8:15"}},
        {"noise+split4:1", {"--noise", "--split", "4:1"}},
        {"noise/own-address", {"--noise", "--reply-address", "own"}},
        {"split3", {"--split", "3:15"}},
        {"split8", {"--split", "8:15"}},
        {"noise+exception", {"--noise", "--split", "6:5", "--exception", "2"}, 2},
        {"split1+rest", {"--split", "1", "--split-gap", "5"}},
        {"split8+1", {"--split", "8", "--split-gap", "5"}},
        {"split1+1+rest", {"--split", "1,1", "--split-gap", "3"}},
        {"noise+split3+rest", {"--noise-bytes", "4", "--noise-gap", "5", "--split", "3", "--split-gap", "5"}},
        {"noise-into+split8", {"--noise-bytes", "3", "--noise-gap", "0", "--split", "8", "--split-gap", "5"}},
        {"three-devices", {"--address", "1,2,3", "--noise", "--split", "4:3"}, 0, 3},
    };
    return conditions;
}

// What the simulator holds, in tenths as it travels.
struct Model {
    std::uint8_t address = 1;
    int baudIndex = 3;
    int parityIndex = 0;
    int temperature = 235;
    int humidity = 560;
    int temperatureCalibration = 0;
    int humidityCalibration = 0;
    int version = 105;

    int ShownTemperature() const { return std::clamp(temperature + temperatureCalibration, -32768, 32767); }
    int ShownHumidity() const { return std::clamp(humidity + humidityCalibration, 0, 65535); }
};

struct Counts {
    long ok = 0, exceptions = 0, timeouts = 0, wrong = 0, lost = 0;
    long byCommand[4] = {0, 0, 0, 0};
    void Add(const Counts& o)
    {
        ok += o.ok;
        exceptions += o.exceptions;
        timeouts += o.timeouts;
        wrong += o.wrong;
        lost += o.lost;
        for (int i = 0; i < 4; ++i)
            byCommand[i] += o.byCommand[i];
    }
};

class Worker {
public:
    Worker(const LineCondition& condition, std::uint32_t seed, std::atomic<long>& remaining, std::mutex& printLock)
        : condition(condition), random(seed), remaining(remaining), printLock(printLock)
    {
        // Each simulated transmitter starts from values of its own.
        std::string addresses, temperatures, humidities, versions;
        for (int i = 0; i < condition.devices; ++i) {
            Model m;
            m.address = static_cast<std::uint8_t>(i + 1);
            m.temperature = Pick(-400, 800) / 5 * 5;
            m.humidity = Pick(0, 1000) / 5 * 5;
            m.version = Pick(0, 9999);
            const char* comma = i == 0 ? "" : ",";
            addresses += comma + std::to_string(m.address);
            temperatures += comma + Tenths(m.temperature);
            humidities += comma + Tenths(m.humidity);
            versions += comma + std::to_string(m.version);
            models.push_back(m);
        }
        // The session stays at 9600 whatever rate a write sets, so the simulator must not insist
        // on its own.
        args = {MOVARA_SIM_PATH, "--any-baud", "--seed", std::to_string(seed), "--temperature", temperatures,
                "--humidity", humidities, "--firmware", versions};
        if (condition.devices > 1)
            args.insert(args.end(), {"--address", addresses});
        args.insert(args.end(), condition.simArgs.begin(), condition.simArgs.end());
    }

    void Run()
    {
        SimProcess sim(args);
        line::EventLoop loop;
        Session session(loop);
        line::OpenError error;
        if (!session.Open({sim.Port(), 9600, Parity::None}, &error)) {
            Wrong("cannot open " + sim.Port() + ": " + error.text);
            return;
        }
        while (remaining.fetch_sub(1) > 0)
            Transaction(session);
    }

    const Counts& Result() const { return counts; }

private:
    static std::string Tenths(int tenths) { return FormatTenths(tenths, '.'); }

    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    void Wrong(const std::string& what)
    {
        ++counts.wrong;
        std::lock_guard<std::mutex> lock(printLock);
        std::fprintf(stderr, "WRONG [%s]: %s\n", condition.name, what.c_str());
    }

    void Transaction(Session& session)
    {
        // On a line of several, a find to 255 is answered by all at once: a collision.
        const int command = Pick(models.size() > 1 ? 1 : 0, 3);
        Model& model = models[static_cast<std::size_t>(Pick(0, static_cast<int>(models.size()) - 1))];
        ++counts.byCommand[command];
        TransactionResult r;
        DeviceSettings written;
        bool acceptable = true;
        switch (command) {
        case 0:
            r = session.FindAddress(kWait);
            break;
        case 1:
            r = session.ReadData(model.address, kWait);
            break;
        case 2:
            r = session.ReadSettings(model.address, kWait);
            break;
        default:
            written = RandomSettings(model, acceptable);
            r = session.WriteSettings(model.address, written, kWait);
            break;
        }

        switch (r.outcome) {
        case TransactionResult::Timeout:
            ++counts.timeouts;
            // The request always reaches the device (noise is only on its replies), so an
            // acceptable write took effect even when its acknowledgement was lost.
            if (command == 3 && acceptable && condition.exceptionCode == 0)
                Apply(model, written);
            // A late reply must not be taken for the answer to the next request.
            session.Drain(30, 1000);
            return;
        case TransactionResult::Exception:
            ++counts.exceptions;
            if (condition.exceptionCode != 0 ? r.exceptionCode != condition.exceptionCode
                                             : !(command == 3 && !acceptable && r.exceptionCode == 3))
                Wrong("exception " + std::to_string(r.exceptionCode) + " to command " + std::to_string(command));
            return;
        case TransactionResult::PortLost:
        case TransactionResult::Stopped:
            ++counts.lost;
            Wrong("port lost: " + r.lostReason);
            return;
        case TransactionResult::Ok:
            break;
        }
        ++counts.ok;
        if (condition.exceptionCode != 0) {
            Wrong("a reply other than the exception from a refusing device");
            return;
        }
        if (command == 3) {
            if (!acceptable)
                Wrong("a write of refused values was acknowledged");
            else
                Apply(model, written);
            return;
        }
        Check(model, command, *r.decoded);
    }

    bool AddressFree(int address) const
    {
        return std::none_of(models.begin(), models.end(), [&](const Model& m) { return m.address == address; });
    }

    DeviceSettings RandomSettings(const Model& model, bool& acceptable)
    {
        DeviceSettings s;
        s.address = model.address;
        // A new address now and then, never one another transmitter on the line has.
        if (const int other = Pick(1, 247); Pick(0, 9) == 0 && AddressFree(other))
            s.address = other;
        s.baudIndex = Pick(0, 4);
        s.parityIndex = Pick(0, 2);
        s.temperatureCalibration = static_cast<std::int16_t>(Pick(-500, 500));
        s.humidityCalibration = static_cast<std::int16_t>(Pick(-700, 500));
        acceptable = true;
        // Now and then a value the device must refuse, leaving everything as it was.
        switch (Pick(0, 19)) {
        case 0: s.address = Pick(0, 1) == 0 ? 0 : Pick(248, 255); acceptable = false; break;
        case 1: s.baudIndex = Pick(5, 9); acceptable = false; break;
        case 2: s.parityIndex = -1; acceptable = false; break;
        default: break;
        }
        return s;
    }

    static void Apply(Model& model, const DeviceSettings& s)
    {
        model.address = static_cast<std::uint8_t>(s.address);
        model.baudIndex = s.baudIndex;
        model.parityIndex = s.parityIndex;
        model.temperatureCalibration = s.temperatureCalibration;
        model.humidityCalibration = s.humidityCalibration;
    }

    void Check(const Model& model, int command, const DecodedReply& decoded)
    {
        if (command == 0) {
            const auto* found = std::get_if<FoundAddress>(&decoded);
            if (!found || found->address != model.address)
                Wrong("find: expected address " + std::to_string(model.address));
        } else if (command == 1) {
            const auto* reading = std::get_if<MeasurementReading>(&decoded);
            if (!reading || reading->temperature != model.ShownTemperature()
                || reading->humidity != model.ShownHumidity())
                Wrong("read: expected " + Tenths(model.ShownTemperature()) + " " + Tenths(model.ShownHumidity())
                      + (reading ? ", shown " + Tenths(reading->temperature) + " " + Tenths(reading->humidity) : ""));
        } else {
            const auto* s = std::get_if<DeviceSettings>(&decoded);
            if (!s || s->address != model.address || s->baudIndex != model.baudIndex
                || s->parityIndex != model.parityIndex || s->temperatureCalibration != model.temperatureCalibration
                || s->humidityCalibration != model.humidityCalibration || s->version != model.version)
                Wrong("settings differ from what the device holds");
        }
    }

    const LineCondition& condition;
    std::mt19937 random;
    std::atomic<long>& remaining;
    std::mutex& printLock;
    std::vector<std::string> args;
    std::vector<Model> models;
    Counts counts;
};

int Main(int argc, char** argv)
{
    long total = 10000;
    std::uint32_t seed = std::random_device{}();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--transactions")
            total = std::strtol(argv[i + 1], nullptr, 10);
        else if (option == "--seed")
            seed = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    std::printf("soak: %ld transactions, seed %u\n", total, seed);
    std::fflush(stdout);

    std::atomic<long> remaining{total};
    std::mutex printLock;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < Conditions().size(); ++i) {
        workers.push_back(std::make_unique<Worker>(Conditions()[i], seed + static_cast<std::uint32_t>(i),
                                                   remaining, printLock));
        threads.emplace_back([w = workers.back().get()] { w->Run(); });
    }
    Counts all;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        const Counts& c = workers[i]->Result();
        std::printf("  %-18s ok=%ld exceptions=%ld timeouts=%ld wrong=%ld\n", Conditions()[i].name, c.ok,
                    c.exceptions, c.timeouts, c.wrong);
        all.Add(c);
    }
    const long done = all.ok + all.exceptions + all.timeouts + all.lost;
    std::printf("soak: %ld transactions (find %ld, read %ld, settings %ld, write %ld): ok=%ld exceptions=%ld "
                "timeouts=%ld wrong=%ld\n",
                done, all.byCommand[0], all.byCommand[1], all.byCommand[2], all.byCommand[3], all.ok,
                all.exceptions, all.timeouts, all.wrong);
    if (all.wrong != 0 || done != total) {
        std::printf("soak: FAILED\n");
        return 1;
    }
    return 0;
}

} // namespace
} // namespace movara::cli::soak

int main(int argc, char** argv) { return movara::cli::soak::Main(argc, argv); }
