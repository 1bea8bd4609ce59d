// A TCP relay on the loopback that holds every byte for a fixed time in each direction: a
// server on this machine made to answer like one at a distance (a NAS across a network), for
// the tests and benchmarks on a share mounted with sshfs.
//
// Listens on 127.0.0.1 (a free port unless --listen names one), writes the port it listens
// on as the first line of its standard output, and forwards every connection it accepts to
// 127.0.0.1:TO. Bytes read from either side are written to the other side DELAY ms after they
// were read, in order, so each request-answer exchange takes 2 x DELAY ms longer: --delay-ms 5
// makes a 10 ms round trip. Nothing else is limited: bytes are read as soon as they arrive,
// so the amount in flight is bounded only by the two programs' own windows (SSH's channel
// window for sshfs), as on a fast network with a long path. Runs until it is killed.
//
// Usage: bench_delay_relay --to PORT --delay-ms DELAY [--listen PORT]
//        (DELAY may have a fraction: 0.5 is half a millisecond)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_delay_relay: %s: %s\n", text.c_str(), std::strerror(errno));
  std::exit(2);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of one connection: a reader that stamps what it reads and a sender that
// writes each piece when its time has come. The sockets belong to the Connection.
class Direction {
 public:
  Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

  void read_loop() {
    std::string buffer(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        ready_.notify_one();
        return;
      }
      queue_.emplace_back(Clock::now() + delay_, buffer.substr(0, static_cast<std::size_t>(n)));
      ready_.notify_one();
    }
  }

  void send_loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || ended_; });
      if (queue_.empty()) break;
      // Pieces only join at the back, all with the same delay: the front is always due first.
      const Clock::time_point due = queue_.front().first;
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
      std::string piece = std::move(queue_.front().second);
      queue_.pop_front();
      lock.unlock();
      for (std::size_t done = 0; done < piece.size();) {
        const ssize_t n = ::send(to_, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The receiving side is gone: stop reading from the other one as well.
          ::shutdown(from_, SHUT_RDWR);
          return;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(to_, SHUT_WR);
  }

 private:
  int from_;
  int to_;
  Clock::duration delay_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<Clock::time_point, std::string>> queue_;
  bool ended_ = false;
};

// Both directions of one accepted connection; the sockets close when its last thread ends.
class Connection {
 public:
  Connection(int client, int server, Clock::duration delay)
      : client_(client),
        server_(server),
        up_(client, server, delay),
        down_(server, client, delay) {}
  ~Connection() {
    ::close(client_);
    ::close(server_);
  }

  static void start(const std::shared_ptr<Connection>& c) {
    std::thread([c] { c->up_.read_loop(); }).detach();
    std::thread([c] { c->up_.send_loop(); }).detach();
    std::thread([c] { c->down_.read_loop(); }).detach();
    std::thread([c] { c->down_.send_loop(); }).detach();
  }

 private:
  int client_;
  int server_;
  Direction up_;
  Direction down_;
};

}  // namespace

int main(int argc, char** argv) {
  long to_port = -1;
  long listen_port = 0;
  double delay_ms = -1;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string a = argv[k];
    if (a == "--to") {
      to_port = std::strtol(argv[k + 1], nullptr, 10);
    } else if (a == "--listen") {
      listen_port = std::strtol(argv[k + 1], nullptr, 10);
    } else if (a == "--delay-ms") {
      delay_ms = std::strtod(argv[k + 1], nullptr);
    } else {
      to_port = -1;
      break;
    }
  }
  if (argc % 2 == 0 || to_port <= 0 || to_port > 65535 || listen_port < 0 || listen_port > 65535 ||
      delay_ms < 0) {
    std::fprintf(stderr, "usage: bench_delay_relay --to PORT --delay-ms DELAY [--listen PORT]\n");
    return 2;
  }
  const auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(delay_ms));
  std::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in here = loopback(static_cast<std::uint16_t>(listen_port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) die("bind");
  if (::listen(listener, 16) != 0) die("listen");
  socklen_t size = sizeof here;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&here), &size) != 0) die("getsockname");
  std::printf("%u\n", ntohs(here.sin_port));
  std::fflush(stdout);

  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in there = loopback(static_cast<std::uint16_t>(to_port));
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
      std::fprintf(stderr, "bench_delay_relay: cannot reach port %ld: %s\n", to_port,
                   std::strerror(errno));
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    no_delay(client);
    no_delay(server);
    Connection::start(std::make_shared<Connection>(client, server, delay));
  }
}
