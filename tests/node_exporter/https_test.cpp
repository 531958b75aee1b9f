// The built exporter with --web-config: a bad file stops it at start, basic authentication over
// plain HTTP, plain HTTP refused by a TLS port, and a real Prometheus scraping it over HTTPS with
// a client certificate and basic authentication.
#include "certificates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace exporter_test;

// The base64 of "user:password", as a client sends basic credentials.
std::string basic(const std::string &user_password) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes make a 24-bit group and four output characters, and a short last group is
    // padded. The 14 bytes of "alice:s3cret:x" give four full groups and one of two bytes: 20
    // characters, the last a single '='.
    for (std::size_t i = 0; i < user_password.size(); i += 3) {
        // The cast keeps a byte above 0x7f from sign-extending into the bits of its neighbours.
        unsigned n = static_cast<unsigned char>(user_password[i]) << 16;
        if (i + 1 < user_password.size())
            n |= static_cast<unsigned char>(user_password[i + 1]) << 8;
        if (i + 2 < user_password.size())
            n |= static_cast<unsigned char>(user_password[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        // A '=' stands for each byte the last group lacks; the index check is the same one that
        // guarded the read above.
        out += i + 1 < user_password.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < user_password.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

class NodeExporterHttps : public testing::Test {
  protected:
    // A skip here also skips the test body, so without certificates even the plain HTTP test does
    // not run, though its configuration names none.
    void SetUp() override {
        certs_ = make_certificates(dir_.path());
        if (!certs_.why.empty())
            GTEST_SKIP() << certs_.why;
    }
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before an exporter is started on it. There is one web.yml per test: a second call replaces
    // the first text.
    fs::path web_config(const std::string &text) {
        fs::path p = dir_.path() / "web.yml";
        std::ofstream(p, std::ios::trunc) << text;
        return p;
    }
    // Port 0 lets the kernel choose a free port, so a test has to ask exporter_port() for the real
    // one before it connects.
    daemon_process exporter(const fs::path &config) {
        return daemon_process(
            {ENT_EXPORTER, "--listen", "127.0.0.1:0", "--web-config", config.string(), ENT_DUMMY_PLUGIN},
            dir_.path(), "exporter");
    }
    // The tls_server_config block comes last and ends in a newline, so a caller can append either
    // more keys of the block, indented by two spaces, or a new top-level key.
    std::string tls() const {
        return "tls_server_config:\n  cert_file: " + certs_.server_cert.string() +
               "\n  key_file: " + certs_.server_key.string() + "\n";
    }
    temp_dir dir_;
    certificates certs_;
};

TEST_F(NodeExporterHttps, ABadWebConfigStopsItAtStartWithStatus2) {
    // A bcrypt hash is 60 characters long; the 40 kept below still begin like one, so the refusal
    // has to come from checking the whole of it.
    const std::string hash = bcrypt_hash("secret");
    daemon_process e =
        exporter(web_config(tls() + "basic_auth_users:\n  alice: " + hash.substr(0, 40) + "\n"));
    // The process has to end by itself before stop() is called, so that the status checked below
    // is the one it chose.
    ASSERT_TRUE(wait_until([&] { return !e.running(); }));
    std::optional<int> st = e.stop();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 2);
    EXPECT_NE(e.err().find("energy_node_exporter: --web-config " + (dir_.path() / "web.yml").string() +
                           ": basic_auth_users.alice: not a bcrypt hash"),
              std::string::npos)
        << e.err();
    // Characters 7 to 26 follow the "$2b$10$" kind of prefix and lie within the 40 written to the
    // file, so a message quoting the bad value would be caught here.
    EXPECT_EQ(e.err().find(hash.substr(7, 20)), std::string::npos) << "the hash is not logged";
    EXPECT_EQ(e.err().find("serving"), std::string::npos) << e.err();
}

TEST_F(NodeExporterHttps, BasicAuthAnswers401UnlessTheCredentialsMatch) {
    // The password holds a colon on purpose: basic credentials split at the first one, so the last
    // case below passes only if "s3cret:x" is kept whole.
    daemon_process e = exporter(web_config("basic_auth_users:\n  alice: " + bcrypt_hash("s3cret:x") + "\n"));
    unsigned port = exporter_port(e);
    ASSERT_NE(port, 0u) << e.err();
    struct attempt {
        const char *what;
        std::string headers;
        int status;
    };
    // The Bearer case carries the right credentials, so the scheme alone is what refuses it;
    // "alice:s3cret" is the password cut at its own colon.
    const std::vector<attempt> cases = {
        {"no credentials", "", 401},
        {"another scheme", "Authorization: Bearer " + basic("alice:s3cret:x") + "\r\n", 401},
        {"not base64", "Authorization: Basic !!!!\r\n", 401},
        {"no colon", "Authorization: Basic " + basic("alice") + "\r\n", 401},
        {"a wrong password", "Authorization: Basic " + basic("alice:s3cret") + "\r\n", 401},
        {"an unknown user", "Authorization: Basic " + basic("bob:s3cret:x") + "\r\n", 401},
        {"the right ones", "Authorization: Basic " + basic("alice:s3cret:x") + "\r\n", 200},
    };
    for (const attempt &a : cases) {
        SCOPED_TRACE(a.what);
        http_reply r = http_get(port, "/metrics", a.headers);
        EXPECT_EQ(r.status, a.status) << r.headers;
        if (a.status == 401) {
            // The leading line break ties the match to the start of a header line.
            EXPECT_NE(r.headers.find("\r\nWWW-Authenticate: Basic realm=\"energy_node_exporter\""),
                      std::string::npos)
                << r.headers;
            // A refusal must not carry the figures along with its 401.
            EXPECT_EQ(r.body.find("energy_node"), std::string::npos) << r.body;
        } else {
            EXPECT_NE(r.body.find("energy_node_energy_joules_total{"), std::string::npos) << r.body;
        }
    }
    // Every path asks, not only /metrics.
    EXPECT_EQ(http_get(port, "/").status, 401);
    ASSERT_TRUE(e.stop().has_value());
}

TEST_F(NodeExporterHttps, ATlsPortClosesOnPlainHttp) {
    daemon_process e = exporter(web_config(tls()));
    unsigned port = exporter_port(e, "https");
    ASSERT_NE(port, 0u) << e.err();
    http_reply r = http_get(port, "/metrics");
    // Connected with status 0 tells a port that accepts and then gives no HTTP answer from one
    // where nothing listens.
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.status, 0) << "no HTTP answer on a TLS port: " << r.headers;
    EXPECT_EQ(r.body.find("energy_node"), std::string::npos);
    // One client speaking the wrong protocol must not end the exporter for the others.
    EXPECT_TRUE(e.running()) << e.err();
    ASSERT_TRUE(e.stop().has_value());
}

// The targets Prometheus scrapes, by job: their health and last error.
std::map<std::string, std::pair<std::string, std::string>> targets(unsigned prom_port) {
    std::map<std::string, std::pair<std::string, std::string>> by_job;
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw. The
    // caller polls from the moment Prometheus is started, when there may be no answer yet.
    auto j = nlohmann::json::parse(http_get(prom_port, "/api/v1/targets").body, nullptr, false);
    // The empty map means "not yet" to the caller, which waits for three entries.
    if (j.is_discarded() || !j.contains("data") || !j["data"].contains("activeTargets"))
        return by_job;
    // The scrape pool bears the job's name, and each job here has one target, so no entry
    // overwrites another.
    for (const auto &t : j["data"]["activeTargets"])
        by_job[t.value("scrapePool", "")] = {t.value("health", ""), t.value("lastError", "")};
    return by_job;
}

TEST_F(NodeExporterHttps, PrometheusScrapesOverTlsWithAClientCertificateAndBasicAuth) {
    std::string prometheus = find_program("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";
    // The first two keys continue the block that tls() leaves open; basic_auth_users starts at the
    // margin and so closes it.
    daemon_process e = exporter(web_config(
        tls() +
        "  client_auth_type: RequireAndVerifyClientCert\n"
        "  client_ca_file: " +
        certs_.ca_cert.string() + "\nbasic_auth_users:\n  prometheus: " + bcrypt_hash("scrape me") + "\n"));
    unsigned port = exporter_port(e, "https");
    ASSERT_NE(port, 0u) << e.err();

    // One Prometheus, three jobs: all it needs, a wrong password, and no client certificate.
    auto job = [&](const std::string &name, const std::string &password, bool client_cert) {
        std::string j = "  - job_name: " + name +
                        "\n    scheme: https\n    tls_config:\n      ca_file: " + certs_.ca_cert.string() +
                        "\n";
        // Only the client's own pair is left out. The ca_file stays, so the job still accepts the
        // server and fails for the missing certificate alone.
        if (client_cert)
            j += "      cert_file: " + certs_.client_cert.string() +
                 "\n      key_file: " + certs_.client_key.string() + "\n";
        return j + "    basic_auth:\n      username: prometheus\n      password: '" + password +
               "'\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
    };
    // Prometheus takes its address on the command line, so the port is chosen beforehand and used
    // again for the queries below.
    unsigned prom_port = free_port();
    fs::path config = dir_.path() / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                          << job("good", "scrape me", true) << job("wrong_password", "scrape you", true)
                          << job("no_client_cert", "scrape me", false);
    daemon_process prom({prometheus, "--config.file=" + config.string(),
                         "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
                        dir_.path(), "prometheus");
    // It outlives the wait, so the checks below look at the answer that ended it.
    std::map<std::string, std::pair<std::string, std::string>> seen;
    ASSERT_TRUE(wait_until(
        [&] {
            seen = targets(prom_port);
            // The size is tested first because all_of is true of an empty map. A Prometheus that
            // has died ends the wait at once, and the assertion after it tells the two endings
            // apart.
            return (seen.size() == 3 &&
                    std::all_of(seen.begin(), seen.end(),
                                [](const auto &t) { return t.second.first != "unknown"; })) ||
                   !prom.running();
        },
        90s))
        << prom.err();
    ASSERT_TRUE(prom.running()) << prom.err();
    EXPECT_EQ(seen["good"].first, "up") << seen["good"].second << e.err();
    EXPECT_EQ(seen["wrong_password"].first, "down");
    // The error must name the status: "down" alone could also come from a failed connection.
    EXPECT_NE(seen["wrong_password"].second.find("401"), std::string::npos) << seen["wrong_password"].second;
    EXPECT_EQ(seen["no_client_cert"].first, "down");
    // The password of this job is right, so the 403 is for the certificate. It also shows that the
    // handshake completes and the refusal comes as an HTTP answer.
    EXPECT_NE(seen["no_client_cert"].second.find("403"), std::string::npos) << seen["no_client_cert"].second;

    // The figures came through: the good job's series is in Prometheus.
    EXPECT_TRUE(wait_until(
        [&] {
            // Decoded, the selector is {job="good"}; braces, quotes and the equals sign are
            // percent-encoded to fit in the request line.
            return http_get(prom_port,
                            "/api/v1/query?query=energy_node_energy_joules_total%7Bjob%3D%22good%22%7D")
                       .body.find("\"plugin\":\"energy_dummy\"") != std::string::npos;
        },
        30s));
    ASSERT_TRUE(prom.stop().has_value());
    ASSERT_TRUE(e.stop().has_value());
}

} // namespace
