/*
 * Turns a YAML web config into the TLS material and user table of a web_config, and checks a
 * client's name and password against that table. load_web_config reads the file, loads it as a
 * YAML tree and walks its two sections; the first error ends the walk, so a caller gets a whole
 * config or a failure. Certificates, key and password hashes are tried with GnuTLS and libxcrypt
 * during the load. The private key ends up in secret_text, a mapping of its own that forked
 * children see as zeros.
 */
#include "web_config.hpp"

#include <host/fd_io.hpp>

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::node_exporter {

namespace {

// A web config, a certificate or a key is a few kilobytes.
constexpr std::size_t max_file_bytes = 1024 * 1024;

// The bytes of a file, refused when others may change it, or read it when it is secret; checked
// on the open descriptor, so that the file judged is the file read.
host::expected<std::string> read_small_file(const std::string &field, const std::string &path, bool secret) {
    const std::string named = field + " " + path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return host::failure{named + ": " + std::strerror(errno)};
    // Closes the descriptor on each return below; it points at fd, which therefore has to keep its
    // value.
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return host::failure{named + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return host::failure{named + ": not a regular file"};
    char mode[8];
    // The mask leaves four octal digits at most. As examples of the two tests below, 0664 passes
    // for a certificate but not for a key, 0646 is refused for both, and 0640 passes for both.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Group access stays allowed: a key is often shared with a group made for that.
    if ((st.st_mode & S_IWOTH) != 0)
        return host::failure{named + ": writable by all (mode " + std::string(mode) + "); chmod o-w it"};
    if (secret && (st.st_mode & S_IROTH) != 0)
        return host::failure{named + ": a private key readable by all (mode " + std::string(mode) +
                             "); chmod o-r it"};
    if (static_cast<std::size_t>(st.st_size) > max_file_bytes)
        return host::failure{named + ": larger than 1 MiB"};
    // Read straight into room for it all: a key leaves no copy in memory freed on the way.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    if (int e = host::read_up_to(fd, bytes.data(), bytes.size(), &got); e != 0)
        return host::failure{named + ": " + std::strerror(e)};
    // The buffer has one byte more than fstat reported: a 1000-byte file is offered 1001, and
    // filling them all means it grew since. A file that shrank is accepted at its shorter length.
    if (got == bytes.size())
        return host::failure{named + ": grew while it was read"};
    bytes.resize(got);
    return bytes;
}

// Owns one parsed YAML document. The nodes it hands out point into that document, so they are
// valid only while the object lives. Call load once at most: a second call would overwrite the
// document without freeing it.
class yaml_file {
  public:
    yaml_file() = default;
    ~yaml_file() {
        if (loaded_)
            yaml_document_delete(&doc_);
    }
    yaml_file(const yaml_file &) = delete;
    yaml_file &operator=(const yaml_file &) = delete;

    host::status load(const std::string &text) {
        yaml_parser_t parser;
        if (yaml_parser_initialize(&parser) == 0)
            return host::failure{"out of memory"};
        // libyaml keeps the pointer instead of copying, so text must stay alive until the load
        // below is done.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                     text.size());
        // On failure libyaml has already released the document, so the destructor must not. An
        // empty text loads without error and has no root node, and only the first document of a
        // text is taken.
        loaded_ = yaml_parser_load(&parser, &doc_) != 0;
        // The message is put together before the parser that holds its parts is deleted; libyaml
        // counts lines from 0, hence the + 1.
        std::string why;
        if (!loaded_)
            why = "not YAML: " + std::string(parser.problem != nullptr ? parser.problem : "unreadable") +
                  " at line " + std::to_string(parser.problem_mark.line + 1);
        yaml_parser_delete(&parser);
        if (!loaded_)
            return host::failure{why};
        return {};
    }
    yaml_node_t *root() { return yaml_document_get_root_node(&doc_); }
    yaml_node_t *node(int index) { return yaml_document_get_node(&doc_, index); }

  private:
    yaml_document_t doc_{};
    bool loaded_ = false;
};

// Points into the document without copying; n must be a scalar.
std::string_view text_of(const yaml_node_t *n) {
    return {reinterpret_cast<const char *>(n->data.scalar.value), n->data.scalar.length};
}

// Nothing there: a key with no value, ~ or null.
bool is_null(const yaml_node_t *n) {
    if (n == nullptr)
        return true;
    // Quoting makes a value of it: the word null in quotes is text, while the bare word is
    // nothing.
    if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
        return false;
    std::string_view v = text_of(n);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// A key with no value gives an empty string here, not a failure, since libyaml makes an empty
// plain scalar of it; callers that treat it as absent ask is_null first.
host::expected<std::string> scalar(const yaml_node_t *n, const std::string &field) {
    if (n == nullptr || n->type != YAML_SCALAR_NODE)
        return host::failure{field + ": not a single value"};
    return std::string(text_of(n));
}

// Each pair of a mapping, its key a value; a failure for a key given twice or the first failure of each.
host::status for_each_pair(yaml_file &doc, yaml_node_t *map, const std::string &field,
                           const std::function<host::status(const std::string &, yaml_node_t *)> &each) {
    if (map->type != YAML_MAPPING_NODE)
        return host::failure{field + ": not a mapping of names to values"};
    std::set<std::string, std::less<>> seen;
    for (yaml_node_pair_t *p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
        yaml_node_t *key = doc.node(p->key);
        if (key == nullptr || key->type != YAML_SCALAR_NODE)
            return host::failure{(field.empty() ? std::string("the file") : field) +
                                 ": a key that is not a name"};
        std::string name(text_of(key));
        // A second "ops" under basic_auth_users stops here with "basic_auth_users.ops: given
        // twice", before each is called for it.
        if (!seen.insert(name).second) {
            std::string named = field.empty() ? std::string() : field + ".";
            return host::failure{named.append(name).append(": given twice")};
        }
        if (host::status ok = each(name, doc.node(p->value)); !ok)
            return ok;
    }
    return {};
}

// A path of the file, taken from the web config's folder when relative.
host::expected<std::string> named_file(const yaml_node_t *n, const std::string &field,
                                       const std::filesystem::path &dir) {
    // An empty result stands for a file not given, which is why an explicitly quoted empty name is
    // refused further down.
    if (is_null(n))
        return std::string();
    auto v = scalar(n, field);
    if (!v)
        return v;
    if (v->empty())
        return host::failure{field + ": an empty file name"};
    // With dir /etc/web, "tls/cert.pem" gives /etc/web/tls/cert.pem, while an absolute name
    // replaces dir altogether.
    return (dir / *v).lexically_normal().string();
}

// The credentials' check at start: the files' own errors here, not at the first connection.
host::status check_tls(const web_config &c) {
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
        return host::failure{"tls_server_config: cannot set up TLS"};
    std::unique_ptr<gnutls_certificate_credentials_st, void (*)(gnutls_certificate_credentials_t)> owner(
        cred, gnutls_certificate_free_credentials);
    // Borrows the bytes without copying them; the const_cast is there because gnutls_datum_t has
    // no const pointer.
    auto datum = [](std::string_view s) {
        return gnutls_datum_t{reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
                              static_cast<unsigned>(s.size())};
    };
    gnutls_datum_t cert = datum(c.cert_pem), key = datum(c.key_pem.view());
    // This also fails when the key does not belong to the certificate.
    if (int rc = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM); rc < 0)
        return host::failure{"tls_server_config.cert_file and key_file: " + std::string(gnutls_strerror(rc))};
    if (c.clients == client_auth::require_and_verify) {
        gnutls_datum_t ca = datum(c.client_ca_pem);
        // The result is the number of certificates taken, so 0 is a failure here although it is no
        // error code.
        if (int n = gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM); n <= 0)
            return host::failure{
                "tls_server_config.client_ca_file: " +
                (n < 0 ? std::string(gnutls_strerror(n)) : std::string("no certificate in it"))};
    }
    return {};
}

// The walk only collects names, since the keys may come in any order; the rules between fields are
// checked after it, and the files are read last. A failure can leave c half filled, so the caller
// has to drop it.
host::status parse_tls(yaml_file &doc, yaml_node_t *map, const std::filesystem::path &dir, web_config &c) {
    std::string cert_file, key_file, ca_file, auth_type;
    host::status walked =
        for_each_pair(doc, map, "tls_server_config", [&](const std::string &k, yaml_node_t *v) {
            const std::string field = "tls_server_config." + k;
            std::string *file = k == "cert_file"        ? &cert_file
                                : k == "key_file"       ? &key_file
                                : k == "client_ca_file" ? &ca_file
                                                        : nullptr;
            if (file != nullptr) {
                auto path = named_file(v, field, dir);
                if (!path)
                    return host::status{host::failure{path.why()}};
                *file = *path;
                return host::status{};
            }
            if (k == "client_auth_type") {
                auto type = is_null(v) ? host::expected<std::string>(std::string()) : scalar(v, field);
                if (!type)
                    return host::status{host::failure{type.why()}};
                auth_type = *type;
                return host::status{};
            }
            return host::status{host::failure{
                field +
                ": not a field this exporter knows (cert_file, key_file, client_auth_type, client_ca_file)"}};
        });
    if (!walked)
        return walked;
    if (cert_file.empty())
        return host::failure{"tls_server_config.cert_file: missing"};
    if (key_file.empty())
        return host::failure{"tls_server_config.key_file: missing"};
    if (auth_type == "RequireAndVerifyClientCert")
        c.clients = client_auth::require_and_verify;
    else if (!auth_type.empty() && auth_type != "NoClientCert")
        return host::failure{"tls_server_config.client_auth_type " + auth_type +
                             ": this exporter knows NoClientCert and RequireAndVerifyClientCert"};
    // A CA that would verify nothing is a mistake the reader of the file would not see.
    if (c.clients == client_auth::require_and_verify && ca_file.empty())
        return host::failure{
            "tls_server_config.client_ca_file: missing, and RequireAndVerifyClientCert needs it"};
    if (c.clients == client_auth::none && !ca_file.empty())
        return host::failure{"tls_server_config.client_ca_file: given, but client_auth_type NoClientCert "
                             "verifies no client; set client_auth_type: RequireAndVerifyClientCert"};
    auto cert = read_small_file("tls_server_config.cert_file", cert_file, false);
    if (!cert)
        return host::failure{cert.why()};
    auto key = read_small_file("tls_server_config.key_file", key_file, true);
    if (!key)
        return host::failure{key.why()};
    // The key is copied to its own mapping and the string zeroed before held is looked at, so that
    // a failed hold leaves no copy in the string either.
    auto held = secret_text::hold(*key);
    explicit_bzero(key->data(), key->size());
    if (!held)
        return host::failure{"tls_server_config.key_file " + key_file + ": " + held.why()};
    c.cert_pem = *cert;
    c.key_pem = std::move(*held);
    if (!ca_file.empty()) {
        auto ca = read_small_file("tls_server_config.client_ca_file", ca_file, false);
        if (!ca)
            return host::failure{ca.why()};
        c.client_ca_pem = *ca;
    }
    c.tls = true;
    return check_tls(c);
}

// "$2b$10$" and 53 characters of salt and digest; the cost bounded, so that no request takes hours.
host::status check_hash(const std::string &field, const std::string &hash) {
    const std::string_view h = hash;
    const bool shape = h.size() == 60 && h[0] == '$' && h[1] == '2' &&
                       std::string_view("aby").find(h[2]) != std::string_view::npos && h[3] == '$' &&
                       std::isdigit(static_cast<unsigned char>(h[4])) != 0 &&
                       std::isdigit(static_cast<unsigned char>(h[5])) != 0 && h[6] == '$';
    if (!shape)
        return host::failure{field + ": not a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters)"};
    // In "$2b$12$" the characters at 4 and 5 are 1 and 2, which gives 12; the shape test has made
    // sure that both are digits.
    unsigned cost = static_cast<unsigned>((h[4] - '0') * 10 + (h[5] - '0'));
    if (cost > max_bcrypt_cost)
        return host::failure{field + ": bcrypt cost " + std::to_string(cost) + " above " +
                             std::to_string(max_bcrypt_cost) + ": each request would take too long"};
    // A trial run: the password does not matter, only whether the library accepts the setting. It
    // costs one bcrypt run per user at load, so it has to follow the cost check.
    crypt_data data{};
    const char *out = crypt_rn("", hash.c_str(), &data, sizeof data);
    if (out == nullptr || out[0] == '*')
        return host::failure{field + ": not a bcrypt hash libxcrypt can check"};
    return {};
}

host::status parse_users(yaml_file &doc, yaml_node_t *map, web_config &c) {
    return for_each_pair(doc, map, "basic_auth_users", [&](const std::string &user, yaml_node_t *v) {
        const std::string field = "basic_auth_users." + user;
        // Basic authentication ends the name at the first colon.
        if (user.empty() || user.find(':') != std::string::npos)
            return host::status{
                host::failure{"basic_auth_users: a user name that is empty or holds a colon"}};
        auto hash = scalar(v, field);
        if (!hash)
            return host::status{host::failure{hash.why()}};
        if (host::status ok = check_hash(field, *hash); !ok)
            return ok;
        // emplace would silently keep the first of two equal names, but for_each_pair has already
        // refused a repeated one.
        c.users.emplace(user, *hash);
        return host::status{};
    });
}

} // namespace

// Wipes the text before the pages go back to the system; a moved-from object has no mapping and
// skips both.
secret_text::~secret_text() {
    if (data_ != nullptr) {
        explicit_bzero(data_, size_);
        munmap(data_, mapped_);
    }
}

// Leaves other without a mapping, so that only one object wipes and unmaps the pages.
secret_text::secret_text(secret_text &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

secret_text &secret_text::operator=(secret_text &&other) noexcept {
    if (this != &other) {
        // gone takes the present mapping, then wipes and unmaps it at the end of this block, once
        // the members have been set anew.
        secret_text gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

host::expected<secret_text> secret_text::hold(std::string_view bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    secret_text s;
    // Rounded up to whole pages, the unit madvise works on. With 4096-byte pages, 1700 bytes give
    // 5796 / 4096 = 1 page, and 4096 bytes give 8192 / 4096 = 2. The extra byte leaves a zero
    // after the text and keeps the length above 0 for empty input, which mmap would refuse.
    s.mapped_ = (bytes.size() + 1 + page - 1) / page * page;
    void *p = mmap(nullptr, s.mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return host::failure{std::string("cannot map memory for it: ") + std::strerror(errno)};
    // Set before the checks that follow, so that the destructor unmaps the pages when one of them
    // fails.
    s.data_ = static_cast<char *>(p);
    // Both marks come before the copy: a child forked once the text is in place finds zeros here,
    // and core dumps leave the pages out.
    if (madvise(p, s.mapped_, MADV_WIPEONFORK) != 0 || madvise(p, s.mapped_, MADV_DONTDUMP) != 0)
        return host::failure{std::string("cannot keep it from the plugins' processes: ") +
                             std::strerror(errno)};
    std::memcpy(s.data_, bytes.data(), bytes.size());
    s.size_ = bytes.size();
    return s;
}

host::expected<web_config> load_web_config(const std::string &path) {
    if (path.empty())
        return web_config{};
    const std::string where = "--web-config " + path + ": ";
    auto text = read_small_file("--web-config", path, false);
    if (!text)
        return host::failure{text.why()};
    yaml_file doc;
    if (host::status loaded = doc.load(*text); !loaded)
        return host::failure{where + loaded.why()};
    web_config c;
    yaml_node_t *root = doc.root();
    if (is_null(root))
        return c; // an empty file: nothing asked for
    // Empty when path names no folder; relative file names then stay relative to the working
    // directory.
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    host::status parsed = for_each_pair(doc, root, "", [&](const std::string &k, yaml_node_t *v) {
        // A section with no value counts as not given. The walk refuses a repeated section, so
        // each parser runs once at most.
        if (k == "tls_server_config")
            return is_null(v) ? host::status{} : parse_tls(doc, v, dir, c);
        if (k == "basic_auth_users")
            return is_null(v) ? host::status{} : parse_users(doc, v, c);
        return host::status{
            host::failure{k + ": not a field this exporter knows (tls_server_config, basic_auth_users)"}};
    });
    if (!parsed)
        return host::failure{where + parsed.why()};
    return c;
}

// Hashes password with the salt and cost held in hash. crypt_rn gives back setting and digest as
// one string, so a match means that the whole string is equal. A call takes as long as that cost
// asks.
bool password_matches(const std::string &hash, const char *password) {
    crypt_data data{};
    const char *out = crypt_rn(password, hash.c_str(), &data, sizeof data);
    if (out == nullptr)
        return false;
    const std::size_t n = std::strlen(out);
    if (n != hash.size())
        return false;
    // Gathers the differences of all the bytes instead of stopping at the first, so that the time
    // taken does not tell how many matched.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < n; ++i)
        differ |= static_cast<unsigned char>(out[i] ^ hash[i]);
    return differ == 0;
}

// False when no users are set: a caller that wants open access in that case has to look at users
// itself.
bool credentials_match(const web_config &config, const char *user, const char *password) {
    if (config.users.empty() || user == nullptr || password == nullptr)
        return false;
    auto it = config.users.find(std::string_view(user));
    // An unknown name also costs a bcrypt run, against the first user's hash and with the result
    // dropped; returning at once would show by its speed that the name does not exist.
    if (it == config.users.end()) {
        (void)password_matches(config.users.begin()->second, password);
        return false;
    }
    return password_matches(it->second, password);
}

} // namespace zel::node_exporter
