// A TLS connection the gateway refuses says why: a certificate of another authority, for
// another host name, or expired. Certificates made with openssl, a real mosquitto, the real
// binary on movara-sim.

#include "MqttHarness.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace movara::mqtttest {
namespace {

using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;
using movara::test::TempDir;

void Run(const std::string& command)
{
    if (Shell(command + " >/dev/null 2>&1") != 0)
        throw std::runtime_error("failed: " + command);
}

// A certificate authority in dir: NAME.key and NAME.crt.
void MakeAuthority(const TempDir& dir, const std::string& name)
{
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + dir.Path(name + ".key")
        + " -out " + dir.Path(name + ".crt"));
}

// broker.key and broker.crt for `host`, signed by the authority `ca`, valid for `days` (-1: it
// expired yesterday).
void MakeBrokerCertificate(const TempDir& dir, const std::string& ca, const std::string& host, int days)
{
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + host + " -keyout " + dir.Path("broker.key") + " -out "
        + dir.Path("broker.csr"));
    Run("openssl x509 -req -in " + dir.Path("broker.csr") + " -CA " + dir.Path(ca + ".crt") + " -CAkey "
        + dir.Path(ca + ".key") + " -CAcreateserial -days " + std::to_string(days) + " -out " + dir.Path("broker.crt"));
}

struct TlsCase {
    const char* name;
    const char* signer;    // the authority that signs the broker's certificate
    const char* host;      // the certificate's host name
    int days;
    std::string reason;    // after "cannot reach the broker mqtts://127.0.0.1:PORT: "; {ca} is the client's CA file
};

void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class TlsFailure : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsFailure, TheCauseIsNamed)
{
    const TlsCase& c = GetParam();
    const TempDir dir("tls");
    MakeAuthority(dir, "site-ca");
    MakeAuthority(dir, "other-ca");
    MakeBrokerCertificate(dir, c.signer, c.host, c.days);
    BrokerOptions options;
    options.tls = true;
    options.certFile = dir.Path("broker.crt");
    options.keyFile = dir.Path("broker.key");
    Broker broker(options);
    SimProcess sim({MOVARA_SIM_PATH});
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.Port());
    const ProcessResult r = RunProcess({MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--count", "1", "--mqtt", url,
                                        "--mqtt-cafile", dir.Path("site-ca.crt")});
    EXPECT_EQ(r.exitStatus, 6) << r.err; // the reading was never published
    std::string reason = c.reason;
    if (const std::size_t at = reason.find("{ca}"); at != std::string::npos)
        reason.replace(at, 4, dir.Path("site-ca.crt"));
    // The handshake may fail before the one reading is taken (a retry is scheduled) or after it
    // (the queue's last seconds are being spent); the cause is named either way.
    const std::string failure = "movara-cli: cannot reach the broker " + url + ": " + reason + "; ";
    const std::size_t at = r.err.find(failure);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string then = r.err.substr(at + failure.size(), r.err.find('\n', at) - at - failure.size());
    EXPECT_TRUE(then == "retrying in 1 s" || then.rfind("trying again for up to ", 0) == 0) << r.err;
    EXPECT_EQ(r.err.find("certificate verify failed"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Causes, TlsFailure, ::testing::Values(
    TlsCase{"AnotherAuthority", "other-ca", "127.0.0.1", 2,
            "the broker's certificate is not signed by the certificate authority of --mqtt-cafile {ca}"},
    TlsCase{"AnotherHostName", "site-ca", "broker.example", 2,
            "the broker's certificate is not for the host name 127.0.0.1"},
    TlsCase{"Expired", "site-ca", "127.0.0.1", -1, "the broker's certificate has expired"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara::mqtttest
