// Fixtures for the updater tests: minisign key pairs made with the minisign tool, and a local
// HTTP(S) server in Python that serves a folder and a few misbehaving routes. Temporary folders,
// child processes, files and the progress channel come from tests/support.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/process.h"
#include "support/session_gen.h"

namespace quarnel::updater_testing {

std::string base64(std::string_view bytes);

/// A minisign key pair made by the minisign tool in `dir` (no password).
struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  /// The updater's setting: base64 of the public key file.
  std::string pubkey_setting() const;
  /// Signs `file` and answers the signature file's text. `legacy` makes the old "Ed" form.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const;
  static KeyPair generate(const std::filesystem::path& dir, const std::string& name);
};

/// A Python server on 127.0.0.1 (any free port) serving `root`, and these routes:
///   /cut/<file>       announces the file's full length, sends half of it, closes
///   /nolength/<file>  sends the file without a Content-Length
///   /nothing          answers 204 No Content
///   /to-http/<file>   redirects to the same server's http://127.0.0.1:<port>/<file>
/// With a certificate it speaks HTTPS. Stopped by the destructor.
class LocalServer {
 public:
  explicit LocalServer(const std::filesystem::path& root,
                       const std::optional<std::filesystem::path>& cert = std::nullopt,
                       const std::optional<std::filesystem::path>& key = std::nullopt);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" or "https://...".
  std::string base_url() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

/// A port on 127.0.0.1 where nobody listens (bound and released at once).
int unused_port();

/// A self-signed certificate for 127.0.0.1 made with openssl: {certificate, key}.
std::pair<std::filesystem::path, std::filesystem::path> make_certificate(
    const std::filesystem::path& dir);

}  // namespace quarnel::updater_testing
