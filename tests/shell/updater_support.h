// Fixtures for the updater tests: temporary folders, child processes, minisign key pairs made
// with the minisign tool, and a local HTTP(S) server in Python that serves a folder and a few
// misbehaving routes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.h"

namespace quarnel::updater_testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string output;  ///< standard output and standard error together
};

/// Runs `argv` (no shell) with standard input from /dev/null and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);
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

/// A progress channel that keeps what it is sent.
class RecordingChannel final : public ProgressChannel {
 public:
  void send(std::string json) override;
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace quarnel::updater_testing
