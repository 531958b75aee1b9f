#ifndef TOOLS_NODE_EXPORTER_WEB_CONFIG_HPP
#define TOOLS_NODE_EXPORTER_WEB_CONFIG_HPP

// --web-config FILE: TLS and basic authentication for the exporter's HTTP side, in the YAML
// layout Prometheus exporters share (tls_server_config, basic_auth_users). Read once at start;
// the certificate, key and client CA are held in memory from then on.

#include <host/failure.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace zel::node_exporter {

enum class client_auth { none, require_and_verify };

// A private key's bytes in pages of their own: zeros in every process forked after (the plugins'
// processes run untrusted code), left out of core dumps, wiped when freed.
class secret_text {
  public:
    secret_text() = default;
    ~secret_text();
    secret_text(secret_text &&other) noexcept;
    secret_text &operator=(secret_text &&other) noexcept;
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;

    // The bytes, and a NUL after them; a failure where the kernel cannot wipe pages on fork.
    static host::expected<secret_text> hold(std::string_view bytes);
    const char *c_str() const noexcept { return data_ != nullptr ? data_ : ""; }
    std::string_view view() const noexcept { return {c_str(), size_}; }

  private:
    char *data_ = nullptr;
    std::size_t size_ = 0, mapped_ = 0;
};

struct web_config {
    bool tls = false;
    std::string cert_pem, client_ca_pem;
    secret_text key_pem;
    client_auth clients = client_auth::none;
    std::map<std::string, std::string, std::less<>> users; // name: bcrypt hash
};

// Hashes above this cost take seconds a request.
constexpr unsigned max_bcrypt_cost = 16;

// The file at path, and the files it names (relative to its folder); a failure naming the field
// that is wrong. An empty path: no web config, plain HTTP open to all.
host::expected<web_config> load_web_config(const std::string &path);

// Whether password is the one the bcrypt hash was made from (libxcrypt's crypt_rn), compared in
// a time that does not depend on where they differ.
bool password_matches(const std::string &hash, const char *password);

// Whether the user is configured with that password; an unknown user costs a bcrypt all the
// same, so that the time taken does not tell which names exist.
bool credentials_match(const web_config &config, const char *user, const char *password);

} // namespace zel::node_exporter

#endif
