// A TCP forwarder that puts a fixed one-way delay on each direction, so a benchmark on loopback
// pays for round trips as it would across a network.
//
//   latency_proxy TARGET_PORT DELAY_MS [TARGET_HOST (default 127.0.0.1)]
//
// Listens on an ephemeral loopback port and prints it on the first line of stdout. Each chunk
// read from one side is queued with its release time (read time + delay) and written to the
// other side once that time has come, in order; the queue is per direction, so a stream keeps
// its pace and the two directions do not wait for each other. A new connection's first bytes
// are taken only a round trip (2 x delay) after the accept, standing in for the TCP handshake
// the loopback accept does not pay for (the protocols measured here speak first from the
// client). A close is passed on after the same delay.
//
// Counters, printed to stdout and reset on SIGUSR1: connections accepted, and per direction the
// number of flights (runs of bytes from one side between two of the other side's, on one
// connection: a client flight answered by the server is a round trip on that connection) and
// bytes. Exchanges on two connections at once count once on each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t reportWanted = 0;
volatile sig_atomic_t stopWanted = 0;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed its side
};

// One direction of a connection: bytes read from `from`, waiting to be written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;       // bytes in the queue
  size_t offset = 0;       // of the front chunk, already written
  bool readEnded = false;  // `from` closed (the close is queued)
  bool done = false;       // the close was passed on
};

struct Connection {
  Direction up;    // client -> target
  Direction down;  // target -> client
  Clock::time_point readFrom;  // no client bytes taken before (the stand-in handshake)
  int lastSender = -1;         // 0 client, 1 target
  bool failed = false;
};

struct Counters {
  long connections = 0;
  long flights[2] = {0, 0};
  long bytes[2] = {0, 0};
};

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kQueueLimit = 16 * 1024 * 1024;  // stop reading a side that far ahead

int Listen(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    perror("latency_proxy: listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void Prepare(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, O_NONBLOCK);
}

int ConnectTarget(const sockaddr_in& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  Prepare(fd);
  return fd;
}

bool Readable(const Direction& d) { return !d.readEnded && d.queued < kQueueLimit; }

bool Due(const Direction& d, Clock::time_point now) {
  return !d.done && !d.queue.empty() && d.queue.front().due <= now;
}

// Reads what `d.from` has and queues it; returns false on a failure of the socket.
bool Take(Connection& c, Direction& d, int sender, Clock::duration delay, Counters& counters) {
  char buffer[kChunk];
  ssize_t n = recv(d.from, buffer, sizeof buffer, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  Clock::time_point due = Clock::now() + delay;
  if (n == 0) {
    d.readEnded = true;
    d.queue.push_back({due, {}});
    return true;
  }
  if (c.lastSender != sender) {
    ++counters.flights[sender];
    c.lastSender = sender;
  }
  counters.bytes[sender] += n;
  d.queue.push_back({due, std::string(buffer, static_cast<size_t>(n))});
  d.queued += static_cast<size_t>(n);
  return true;
}

// Writes the chunks whose time has come; returns false on a failure of the socket.
bool Release(Direction& d, Clock::time_point now) {
  while (Due(d, now)) {
    Chunk& front = d.queue.front();
    if (front.bytes.empty()) {
      shutdown(d.to, SHUT_WR);
      d.done = true;
      d.queue.pop_front();
      return true;
    }
    ssize_t n = send(d.to, front.bytes.data() + d.offset, front.bytes.size() - d.offset, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    d.offset += static_cast<size_t>(n);
    if (d.offset < front.bytes.size()) return true;
    d.queued -= front.bytes.size();
    d.offset = 0;
    d.queue.pop_front();
  }
  return true;
}

void Report(Counters& counters) {
  std::printf("connections %ld client-flights %ld target-flights %ld client-bytes %ld target-bytes %ld\n",
              counters.connections, counters.flights[0], counters.flights[1], counters.bytes[0],
              counters.bytes[1]);
  std::fflush(stdout);
  counters = {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET_PORT DELAY_MS [TARGET_HOST]\n", argv[0]);
    return 2;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (inet_pton(AF_INET, argc > 3 ? argv[3] : "127.0.0.1", &target.sin_addr) != 1) {
    std::fprintf(stderr, "latency_proxy: bad target host\n");
    return 2;
  }
  auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::atof(argv[2])));

  struct sigaction action{};
  action.sa_handler = [](int) { reportWanted = 1; };
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = [](int) { stopWanted = 1; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  uint16_t port = 0;
  int listener = Listen(port);
  std::printf("%u\n", port);
  std::fflush(stdout);

  std::list<Connection> connections;
  Counters counters;
  std::vector<pollfd> fds;
  std::vector<std::pair<Connection*, int>> owners;  // per pollfd after the listener: connection, 0 client / 1 target
  while (!stopWanted) {
    if (reportWanted) {
      reportWanted = 0;
      Report(counters);
    }
    Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    fds.assign(1, pollfd{listener, POLLIN, 0});
    owners.clear();
    for (Connection& c : connections) {
      short client = 0, server = 0;
      if (Readable(c.up)) {
        if (now >= c.readFrom) client |= POLLIN;
        else wake = std::min(wake, c.readFrom);
      }
      if (Readable(c.down)) server |= POLLIN;
      for (Direction* d : {&c.up, &c.down}) {
        if (d->done || d->queue.empty()) continue;
        if (d->queue.front().due <= now) (d == &c.up ? server : client) |= POLLOUT;
        else wake = std::min(wake, d->queue.front().due);
      }
      fds.push_back({c.up.from, client, 0});
      owners.emplace_back(&c, 0);
      fds.push_back({c.down.from, server, 0});
      owners.emplace_back(&c, 1);
    }
    // ppoll, not poll: a millisecond time-out would round a 0.5 ms delay up.
    timespec ts{};
    timespec* tsp = nullptr;
    if (wake != Clock::time_point::max()) {
      long ns = std::max<long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count());
      ts = {ns / 1000000000, ns % 1000000000};
      tsp = &ts;
    }
    if (ppoll(fds.data(), fds.size(), tsp, nullptr) < 0 && errno != EINTR) {
      perror("latency_proxy: poll");
      return 1;
    }
    now = Clock::now();
    if (fds[0].revents & POLLIN) {
      int client = accept(listener, nullptr, nullptr);
      if (client >= 0) {
        int server = ConnectTarget(target);
        if (server < 0) {
          close(client);
        } else {
          Prepare(client);
          Connection& c = connections.emplace_back();
          c.up.from = c.down.to = client;
          c.up.to = c.down.from = server;
          c.readFrom = now + 2 * delay;
          ++counters.connections;
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      auto [c, side] = owners[i - 1];
      Direction& in = side == 0 ? c->up : c->down;
      if (!c->failed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && Readable(in) &&
          (side == 1 || now >= c->readFrom))
        c->failed = !Take(*c, in, side, delay, counters);
    }
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it;
      if (!c.failed) c.failed = !Release(c.up, now) || !Release(c.down, now);
      if (c.failed || (c.up.done && c.down.done)) {
        close(c.up.from);
        close(c.down.from);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  Report(counters);
  return 0;
}
