/*
 * Builds the fixtures the updater tests share: a padded base64 encoder, key pairs and signatures
 * made by running the minisign tool, a throwaway local HTTP or HTTPS server, and a self-signed
 * certificate for it. LocalServer writes an embedded Python script next to the served root, starts
 * it with a pipe, and reads the port it prints before base_url is used. For HTTPS,
 * make_certificate has to run first, because its paths are passed to the server.
 */
#include "updater_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quarnel::updater_testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kServerScript = R"PY(
import http.server, os, sys

root = sys.argv[1]

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def file_bytes(self, name):
        with open(os.path.join(root, name), 'rb') as f:
            return f.read()

    def do_GET(self):
        if self.path.startswith('/cut/'):
            data = self.file_bytes(self.path[len('/cut/'):])
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path.startswith('/nolength/'):
            data = self.file_bytes(self.path[len('/nolength/'):])
            self.send_response(200)
            self.end_headers()
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
            self.close_connection = True
            return
        if self.path == '/nothing':
            self.send_response(204)
            self.end_headers()
            return
        if self.path.startswith('/to-http/'):
            port = self.server.server_address[1]
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/%s' % (port, self.path[len('/to-http/'):]))
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        super().do_GET()

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if len(sys.argv) > 3:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

// Uses the standard alphabet with '=' padding and no line breaks. Each byte is cast to unsigned
// char so values of 0x80 and up are not sign-extended into the group.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full 3-byte group becomes 4 characters. For example, 4 bytes give one group, then the
  // single leftover byte gives 2 characters plus "==", 8 in all.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The setting is the base64 of the entire public key file, as parse_public_key_setting expects it.
std::string KeyPair::pubkey_setting() const { return base64(fixture::read_text(public_file)); }

std::string KeyPair::sign(const fs::path& file, const std::string& trusted_comment,
                          bool legacy) const {
  // The legacy and default signatures go to different files, so both can exist for one payload.
  fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> argv = {"minisign", "-S",           "-s", secret_file.string(),
                                   "-m",       file.string(),  "-x", sig.string(),
                                   "-t",       trusted_comment};
  // -l asks minisign for the legacy, non-prehashed form.
  if (legacy) argv.push_back("-l");
  auto r = fixture::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.output);
  return fixture::read_text(sig);
}

KeyPair KeyPair::generate(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes the secret key without a password, so sign never prompts.
  auto r = fixture::run_process(
      {"minisign", "-G", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.output);
  return k;
}

LocalServer::LocalServer(const fs::path& root, const std::optional<fs::path>& cert,
                         const std::optional<fs::path>& key)
    : tls_(cert.has_value()) {
  // The script sits beside root rather than inside it, so it is not itself served. It is written
  // only once per directory.
  fs::path script = root.parent_path() / "serve.py";
  if (!fs::exists(script)) fixture::write_text(script, kServerScript);
  std::vector<std::string> argv = {"python3", "-u", script.string(), root.string()};
  // The script switches to TLS only when it receives both files.
  if (cert && key) {
    argv.push_back(cert->string());
    argv.push_back(key->string());
  }
  auto [pid, fd] = fixture::spawn_with_pipe(argv, fixture::Stderr::Inherit);
  pid_ = pid;
  // The server prints its port once it listens.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  close(fd);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the test server did not start");
  }
}

LocalServer::~LocalServer() {
  // SIGTERM and then waitpid, so the server is reaped and leaves no zombie.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string LocalServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

int unused_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
  // socket is closed before returning, so nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

std::pair<fs::path, fs::path> make_certificate(const fs::path& dir) {
  fs::path cert = dir / "cert.pem";
  fs::path key = dir / "key.pem";
  auto r = fixture::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                 "-keyout", key.string(), "-out", cert.string()});
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.output);
  return {cert, key};
}

}  // namespace quarnel::updater_testing
