// --web-config's file on its own: what it refuses and why, what it reads, and the bcrypt check.
#include "certificates.hpp"
#include "exporter.hpp"
#include "web_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace exporter_test;
using zel::node_exporter::client_auth;
using zel::node_exporter::credentials_match;
using zel::node_exporter::load_web_config;
using zel::node_exporter::password_matches;
using zel::node_exporter::web_config;

// Exercises the loading of the web configuration, the command-line option that names it, and the
// password checks against its users. Tests on the fixture write YAML into a temporary folder that
// already holds generated certificates and keys, pass its path to load_web_config, then inspect
// either the refusal text or the loaded fields. The remaining tests need no certificates: they
// call parse_options, password_matches and credentials_match directly. Hashes come from
// bcrypt_hash at run time, apart from one fixed vector, so the expected texts are built from
// values instead of being written out.
class WebConfigFile : public testing::Test {
  protected:
    void SetUp() override {
        certs_ = make_certificates(dir_.path());
        // Without certificates no fixture test can run, so the reason is reported as a skip and
        // the test body is not entered.
        if (!certs_.why.empty())
            GTEST_SKIP() << certs_.why;
        // Same key as server.key, so in the case that names it only the mode can be the cause of
        // the refusal.
        fs::copy_file(certs_.server_key, dir_.path() / "open.key");
        fs::permissions(dir_.path() / "open.key", static_cast<fs::perms>(0644));
        // A file that exists and can be read but holds no PEM, so the cases using it get past the
        // missing-file check and fail on the content.
        std::ofstream(dir_.path() / "garbage.pem") << "not a certificate\n";
    }
    // The text as dir/name.yml, loaded.
    zel::host::expected<web_config> load(const std::string &text, const std::string &name = "web") {
        fs::path p = dir_.path() / (name + ".yml");
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before load_web_config opens it. Truncation lets a loop reuse one name: nothing of a
        // longer earlier case remains.
        std::ofstream(p, std::ios::trunc) << text;
        return load_web_config(p.string());
    }
    // Declared before certs_, so it is constructed first and its path exists when SetUp fills
    // certs_ with files inside it.
    temp_dir dir_;
    certificates certs_;
};

// The smallest valid TLS section. It ends in a newline, so a case can append a line indented by
// two spaces to add a field to the same mapping, or an unindented key to start a new section.
const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
// Computed once for the whole program, as hashing is slow by design. A bcrypt hash has 60
// characters: 7 of prefix and cost, such as $2b$04$, then 53 of salt and digest. The substr(7)
// calls below rely on that split.
const std::string hash_of_secret = bcrypt_hash("secret");

// Each case holds one defect and the part of the message that must name it. Texts ending in a
// colon and a space fix only the field, leaving the reason after it open.
TEST_F(WebConfigFile, RefusesABadFileNamingTheField) {
    struct bad {
        const char *what;
        std::string text, says;
    };
    // Built inside the test because several expected texts contain the temporary folder's path.
    // The hash cases each reach a different check: 59 characters is one too short; 7 + 53
    // exclamation marks has the right length but an unreadable salt; cost 31 is well formed but
    // means 2^31 rounds, so it must be refused by its number, without trying it.
    const std::vector<bad> cases = {
        {"not YAML", "tls_server_config: [\n", "not YAML"},
        {"a list at the top", "- tls_server_config\n", "not a mapping"},
        {"an unknown field", "http_server_config:\n  http2: true\n",
         "http_server_config: not a field this exporter knows"},
        {"a field twice", tls + "tls_server_config:\n  cert_file: server.crt\n",
         "tls_server_config: given twice"},
        {"no cert_file", "tls_server_config:\n  key_file: server.key\n",
         "tls_server_config.cert_file: missing"},
        {"no key_file", "tls_server_config:\n  cert_file: server.crt\n",
         "tls_server_config.key_file: missing"},
        {"tls not a mapping", "tls_server_config: yes\n", "tls_server_config: not a mapping"},
        {"an unknown TLS field", tls + "  min_version: TLS13\n",
         "tls_server_config.min_version: not a field"},
        {"cert_file a list", "tls_server_config:\n  cert_file: [a, b]\n  key_file: server.key\n",
         "tls_server_config.cert_file: not a single value"},
        {"cert_file empty", "tls_server_config:\n  cert_file: ''\n  key_file: server.key\n",
         "tls_server_config.cert_file: an empty file name"},
        {"no such cert_file", "tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n",
         "tls_server_config.cert_file " + (dir_.path() / "none.crt").string() + ": No such file"},
        {"cert_file a folder", "tls_server_config:\n  cert_file: .\n  key_file: server.key\n",
         "tls_server_config.cert_file " + (dir_.path() / ".").lexically_normal().string() +
             ": not a regular file"},
        {"a key all may read", "tls_server_config:\n  cert_file: server.crt\n  key_file: open.key\n",
         "tls_server_config.key_file " + (dir_.path() / "open.key").string() +
             ": a private key readable by all (mode 0644)"},
        {"a key of another certificate",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: stray.key\n",
         "tls_server_config.cert_file and key_file: "},
        {"no certificate in cert_file",
         "tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n",
         "tls_server_config.cert_file and key_file: "},
        {"an unknown client_auth_type", tls + "  client_auth_type: RequireAnyClientCert\n",
         "tls_server_config.client_auth_type RequireAnyClientCert: this exporter knows NoClientCert and "
         "RequireAndVerifyClientCert"},
        {"verification without a CA", tls + "  client_auth_type: RequireAndVerifyClientCert\n",
         "tls_server_config.client_ca_file: missing"},
        {"a CA that verifies nothing", tls + "  client_ca_file: ca.crt\n",
         "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert verifies no client"},
        {"no certificate in the CA",
         tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: garbage.pem\n",
         "tls_server_config.client_ca_file: "},
        {"users a list", "basic_auth_users:\n  - alice\n", "basic_auth_users: not a mapping"},
        {"a user named with a colon", "basic_auth_users:\n  'a:b': " + hash_of_secret + "\n",
         "basic_auth_users: a user name that is empty or holds a colon"},
        {"a hash that is a mapping", "basic_auth_users:\n  alice:\n    hash: x\n",
         "basic_auth_users.alice: not a single value"},
        {"a password in clear", "basic_auth_users:\n  alice: secret\n",
         "basic_auth_users.alice: not a bcrypt hash"},
        {"another crypt scheme", "basic_auth_users:\n  alice: '$6$saltsalt$" + std::string(86, 'a') + "'\n",
         "basic_auth_users.alice: not a bcrypt hash"},
        {"a hash cut short", "basic_auth_users:\n  alice: '" + hash_of_secret.substr(0, 59) + "'\n",
         "basic_auth_users.alice: not a bcrypt hash"},
        {"a salt bcrypt cannot read", "basic_auth_users:\n  alice: '$2b$04$" + std::string(53, '!') + "'\n",
         "basic_auth_users.alice: not a bcrypt hash libxcrypt can check"},
        {"a cost of hours", "basic_auth_users:\n  alice: '$2b$31$" + hash_of_secret.substr(7) + "'\n",
         "basic_auth_users.alice: bcrypt cost 31 above 16"},
        {"a user twice",
         "basic_auth_users:\n  alice: " + hash_of_secret + "\n  alice: " + hash_of_secret + "\n",
         "basic_auth_users.alice: given twice"},
    };
    ASSERT_FALSE(hash_of_secret.empty());
    for (const bad &b : cases) {
        SCOPED_TRACE(b.what);
        auto c = load(b.text);
        ASSERT_FALSE(c.ok());
        const std::string path = (dir_.path() / "web.yml").string();
        // rfind with position 0 tests for a prefix: the message has to begin with the option and
        // the file's path, not merely contain them.
        EXPECT_EQ(c.why().rfind("--web-config " + path + ": ", 0), 0u) << c.why();
        EXPECT_NE(c.why().find(b.says), std::string::npos) << c.why();
        // A hash is nobody's business in a log.
        EXPECT_EQ(c.why().find(hash_of_secret.substr(7)), std::string::npos) << c.why();
    }
}

TEST_F(WebConfigFile, RefusesAFileItCannotTrust) {
    EXPECT_NE(load_web_config((dir_.path() / "none.yml").string()).why().find(": No such file"),
              std::string::npos);
    // The content is a valid TLS section, so the mode alone can cause the refusal.
    fs::path p = dir_.path() / "shared.yml";
    std::ofstream(p) << tls;
    // Adds the bit to whatever mode the umask left, for example 0644 becomes 0646.
    fs::permissions(p, fs::perms::others_write, fs::perm_options::add);
    auto c = load_web_config(p.string());
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.why().find("--web-config " + p.string() + ": writable by all"), std::string::npos) << c.why();
}

TEST_F(WebConfigFile, ReadsTheFilesItNamesFromItsOwnFolder) {
    // Relative names are the config's folder's, whatever the working folder.
    fs::create_directories(dir_.path() / "etc");
    // The copies keep their file names, so the relative server.crt and server.key in the YAML
    // resolve inside etc.
    for (const fs::path &f : {certs_.server_cert, certs_.server_key, certs_.ca_cert})
        fs::copy_file(f, dir_.path() / "etc" / f.filename());
    fs::path p = dir_.path() / "etc" / "web.yml";
    // Covers both kinds of path, relative for the certificate and key and absolute for the CA, and
    // the plain, double-quoted and single-quoted forms of a YAML value.
    std::ofstream(p)
        << "# a comment\ntls_server_config:\n  cert_file: server.crt\n  key_file: \"server.key\"\n"
           "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: "
        << certs_.ca_cert.string() << "\nbasic_auth_users:\n  alice: " << hash_of_secret << "\n  bob: '"
        << bcrypt_hash("other", "$2y$") << "'\n";
    auto c = load_web_config(p.string());
    ASSERT_TRUE(c.ok()) << c.why();
    EXPECT_TRUE(c->tls);
    EXPECT_EQ(c->cert_pem, read_file(certs_.server_cert));
    EXPECT_EQ(c->key_pem.view(), read_file(certs_.server_key));
    // The plugins' processes are forked after it was read: they find zeros in its place.
    pid_t child = fork();
    // The child reports through its exit status, since a failed expectation there would be lost to
    // the parent. _exit also keeps it from running destructors or going on with the other tests.
    if (child == 0) {
        // The length must survive while the bytes read as zero. The check for empty is needed
        // because find_first_not_of also returns npos on an empty view.
        std::string_view key = c->key_pem.view();
        _exit(!key.empty() && key.find_first_not_of('\0') == std::string_view::npos ? 0 : 1);
    }
    // Starts as a value that does not count as a normal exit, so a status that waitpid never
    // filled in fails the check below.
    int st = -1;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the key is readable in a forked process";
    EXPECT_EQ(c->key_pem.view(), read_file(certs_.server_key)) << "the exporter keeps it";
    EXPECT_EQ(c->client_ca_pem, read_file(certs_.ca_cert));
    EXPECT_EQ(c->clients, client_auth::require_and_verify);
    // Stops here on a wrong count, before at() could throw for a missing user.
    ASSERT_EQ(c->users.size(), 2u);
    EXPECT_EQ(c->users.at("alice"), hash_of_secret);
}

TEST_F(WebConfigFile, AsksForNothingThatIsNotThere) {
    struct good {
        const char *what;
        std::string text;
        bool tls;
        std::size_t users;
    };
    // A key with no value and a ~ are both YAML null, and count as an absent section. This differs
    // from a scalar such as yes, which the refusal cases expect to be rejected as not a mapping.
    const std::vector<good> cases = {
        {"an empty file", "", false, 0},
        {"comments only", "# nothing yet\n", false, 0},
        {"empty sections", "tls_server_config:\nbasic_auth_users: ~\n", false, 0},
        {"TLS alone, its client auth named", tls + "  client_auth_type: NoClientCert\n", true, 0},
        {"users alone", "basic_auth_users:\n  alice: " + hash_of_secret + "\n", false, 1},
    };
    for (const good &g : cases) {
        SCOPED_TRACE(g.what);
        auto c = load(g.text);
        ASSERT_TRUE(c.ok()) << c.why();
        EXPECT_EQ(c->tls, g.tls);
        EXPECT_EQ(c->clients, client_auth::none);
        EXPECT_EQ(c->users.size(), g.users);
    }
    // No --web-config: nothing at all.
    auto none = load_web_config("");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->tls);
    EXPECT_TRUE(none->users.empty());
}

TEST(WebConfigOption, TakesAFileName) {
    using zel::node_exporter::parse_options;
    struct bad_case {
        std::vector<std::string> args;
        const char *says;
    };
    // The first has no argument left to take as the value; the second has a value, but an empty
    // one, and gets its own message.
    for (const bad_case &c :
         std::vector<bad_case>{{{"a.so", "--web-config"}, "--web-config needs a value"},
                               {{"--web-config=", "a.so"}, "--web-config needs a file name"}}) {
        auto o = parse_options(c.args);
        ASSERT_FALSE(o.ok()) << c.says;
        EXPECT_NE(o.why().find(c.says), std::string::npos) << o.why();
    }
    // Both spellings must give the same result. Checking plugins as well shows that w.yml is
    // consumed as the option's value and not taken for a plugin.
    for (const auto &args : std::vector<std::vector<std::string>>{{"--web-config", "w.yml", "a.so"},
                                                                  {"--web-config=w.yml", "a.so"}}) {
        auto o = parse_options(args);
        ASSERT_TRUE(o.ok()) << o.why();
        EXPECT_EQ(o->web_config_file, "w.yml");
        EXPECT_EQ(o->plugins, std::vector<std::string>{"a.so"});
    }
    // Without the option the name stays empty, which load_web_config accepts as no configuration.
    EXPECT_TRUE(parse_options({"a.so"})->web_config_file.empty());
}

TEST(WebConfigPassword, MatchesOnlyThePasswordOfTheHash) {
    // A vector from the bcrypt test suites, and hashes of each prefix made here.
    EXPECT_TRUE(password_matches("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
    EXPECT_FALSE(password_matches("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
    for (const char *prefix : {"$2a$", "$2b$", "$2y$"}) {
        SCOPED_TRACE(prefix);
        const std::string hash = bcrypt_hash("correct horse", prefix);
        // Confirms that the hash really carries the requested prefix; otherwise the three rounds
        // could all test the same one.
        ASSERT_EQ(hash.rfind(prefix, 0), 0u);
        EXPECT_TRUE(password_matches(hash, "correct horse"));
        // Near misses: nothing, a leading part, a changed last letter, a trailing space and a
        // different case.
        for (const char *wrong : {"", "correct", "correct horsf", "correct horse ", "Correct horse"})
            EXPECT_FALSE(password_matches(hash, wrong)) << wrong;
    }
    EXPECT_FALSE(password_matches("", ""));
    // Equal strings must not match when the stored one is no hash, so a plain text comparison
    // would fail here.
    EXPECT_FALSE(password_matches("not a hash", "not a hash"));
}

TEST(WebConfigPassword, MatchesOnlyAConfiguredUserWithItsPassword) {
    web_config c;
    EXPECT_FALSE(credentials_match(c, "alice", "secret")) << "no users: nobody";
    c.users.emplace("alice", bcrypt_hash("secret"));
    c.users.emplace("bob", bcrypt_hash("other"));
    struct attempt {
        // Pointers, because a null stands for a name or password that was not given, which differs
        // from an empty one.
        const char *user, *password;
        bool ok;
    };
    // Besides the two right pairs, each user is tried with the other's password, so a password
    // valid for someone else is not enough. User names are case-sensitive, and a null on either
    // side is a plain mismatch.
    const std::vector<attempt> cases = {
        {"alice", "secret", true},  {"bob", "other", true},     {"alice", "other", false},
        {"bob", "secret", false},   {"carol", "secret", false}, {"Alice", "secret", false},
        {nullptr, "secret", false}, {"alice", nullptr, false},  {"", "", false},
    };
    // Nulls are replaced by a word in the failure text, as streaming a null char pointer is
    // undefined.
    for (const attempt &a : cases)
        EXPECT_EQ(credentials_match(c, a.user, a.password), a.ok)
            << (a.user ? a.user : "(none)") << ":" << (a.password ? a.password : "(none)");
}

} // namespace
