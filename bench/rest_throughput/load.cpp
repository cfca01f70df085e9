// Keeps C keep-alive connections busy with procedure calls, one request in
// flight per connection, and prints throughput and latency.
//
//   rest_throughput_load <host> <port> <path> <apikey> <senders.tsv> <body> <clients> <seconds> [warmup-seconds]
//
// senders.tsv: one line per caller, "<access token>\t<conversation id>". In the
// JSON body, {id} becomes a fresh UUID and {conversation} the caller's conversation. Each
// call takes the next caller in turn, so every caller is used at an even pace
// (the procedure limits how often one sender may post).
// One blocking socket per thread: the program stays far below the service in CPU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One line of the senders file: the part before the first tab and the rest after it.
struct Caller {
    std::string token, conversation;
};

// The one object all threads work on. main fills the settings and callers before the first thread
// starts and nothing changes them later, so workers read them without the lock. The lock guards
// the result fields below it, which each worker adds to once as it ends; main reads them only
// after joining all workers.
struct Shared {
    std::string host, path, apikey, body;
    int port = 0;
    std::vector<Caller> callers;
    std::atomic<unsigned long> turn{0};
    std::atomic<bool> measuring{false}, stop{false};
    std::mutex lock;
    std::vector<double> latenciesMs;
    std::map<int, long> statuses;
    std::string firstError;
    long ioErrors = 0;
};

int connectTo(const Shared &s)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(s.port));
    if (::inet_pton(AF_INET, s.host.c_str(), &a.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; otherwise SIGPIPE would end the whole process.
bool sendAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

std::string lower(std::string v)
{
    for (char &c : v)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return v;
}

// Reads one response; returns its status, or -1 when the connection failed.
// Leaves whatever follows it in buf. Bodies come with a length or chunked.
int readResponse(int fd, std::string &buf, std::string &body, bool &keepAlive)
{
    char chunk[16384];
    // Appends whatever one recv delivers. A closed connection, an error and a timeout all give
    // false.
    auto fill = [&]() {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, size_t(n));
        return true;
    };
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return -1;
    // Header names may come in any case, so the searches below run on a lowercased copy; the body
    // is left as received.
    const std::string head = lower(buf.substr(0, end));
    // "http/1.1 200" is 12 characters long, with the status code starting at offset 9.
    if (head.size() < 12)
        return -1;
    const int status = std::atoi(head.c_str() + 9);
    // The leading newline ties the match to the start of a header line.
    keepAlive = head.find("\nconnection: close") == std::string::npos;
    buf.erase(0, end + 4);
    const size_t cl = head.find("\ncontent-length:");
    if (cl != std::string::npos) {
        // 16 is the length of "\ncontent-length:", newline included; strtoul skips the space that
        // follows.
        const size_t len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        while (buf.size() < len)
            if (!fill())
                return -1;
        body = buf.substr(0, len);
        buf.erase(0, len);
        return status;
    }
    if (head.find("\ntransfer-encoding: chunked") != std::string::npos) {
        body.clear();
        for (;;) {
            size_t eol;
            while ((eol = buf.find("\r\n")) == std::string::npos)
                if (!fill())
                    return -1;
            const size_t len = std::strtoul(buf.c_str(), nullptr, 16);
            // A chunk is a hex size line, the data and a closing line break. For "1a\r\n", eol is
            // 2 and len is 26, so 2 + 2 + 26 + 2 = 32 bytes must be buffered before the chunk is
            // taken out.
            while (buf.size() < eol + 2 + len + 2)
                if (!fill())
                    return -1;
            body.append(buf, eol + 2, len);
            buf.erase(0, eol + 2 + len + 2);
            // The zero-size chunk ends the body. Its "0\r\n\r\n" is already erased here, so buf
            // starts at the next response.
            if (len == 0)
                return status;
        }
    }
    // With neither header, as in a 204, the body is emptied so that text from the previous
    // response does not linger.
    body.clear();
    return status;
}

std::string uuid4(std::mt19937_64 &rng)
{
    static const char *hex = "0123456789abcdef";
    unsigned char b[16];
    const uint64_t x = rng(), y = rng();
    std::memcpy(b, &x, 8);
    std::memcpy(b + 8, &y, 8);
    // Sets the version 4 and variant bits while keeping the other random bits: 0xab becomes 0x4b
    // here, and 0xff in byte 8 becomes 0xbf.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

void worker(Shared &s, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::vector<double> lat;
    lat.reserve(1 << 18);
    std::map<int, long> statuses;
    std::string firstError, buf, body;
    long ioErrors = 0;
    int fd = connectTo(s);
    while (!s.stop.load(std::memory_order_relaxed)) {
        if (fd < 0) {
            ++ioErrors;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            fd = connectTo(s);
            continue;
        }
        const Caller &c = s.callers[s.turn.fetch_add(1, std::memory_order_relaxed) % s.callers.size()];
        std::string json = s.body;
        for (size_t at; (at = json.find("{id}")) != std::string::npos;)
            json.replace(at, 4, uuid4(rng));
        for (size_t at; (at = json.find("{conversation}")) != std::string::npos;)
            json.replace(at, 14, c.conversation);
        // The headers the official JS client sends for rpc().
        const std::string req =
            "POST " + s.path + " HTTP/1.1\r\nHost: " + s.host + ":" + std::to_string(s.port) + "\r\napikey: " + s.apikey
            + "\r\nAuthorization: Bearer " + c.token
            + "\r\nContent-Type: application/json\r\nAccept: */*\r\nX-Client-Info: supabase-js/2\r\nContent-Length: "
            + std::to_string(json.size()) + "\r\n\r\n" + json;
        const bool counted = s.measuring.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        bool keepAlive = true;
        const int status = sendAll(fd, req) ? readResponse(fd, buf, body, keepAlive) : -1;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (status < 0) {
            ++ioErrors;
            ::close(fd);
            buf.clear();
            fd = connectTo(s);
            continue;
        }
        if (counted) {
            ++statuses[status];
            if (status >= 200 && status < 300)
                lat.push_back(ms);
            else if (firstError.empty())
                firstError = std::to_string(status) + " " + body.substr(0, 300);
        }
        if (!keepAlive) {
            ::close(fd);
            buf.clear();
            fd = connectTo(s);
        }
    }
    if (fd >= 0)
        ::close(fd);
    std::lock_guard<std::mutex> g(s.lock);
    s.latenciesMs.insert(s.latenciesMs.end(), lat.begin(), lat.end());
    for (auto [k, v] : statuses)
        s.statuses[k] += v;
    if (s.firstError.empty())
        s.firstError = firstError;
    s.ioErrors += ioErrors;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: %s <host> <port> <path> <apikey> <senders.tsv> <body> <clients> <seconds> [warmup]\n",
                     argv[0]);
        return 2;
    }
    Shared s;
    s.host = argv[1];
    s.port = std::atoi(argv[2]);
    s.path = argv[3];
    s.apikey = argv[4];
    s.body = argv[6];
    const int clients = std::max(1, std::atoi(argv[7]));
    const double seconds = std::max(0.5, std::atof(argv[8]));
    const double warmup = argc > 9 ? std::max(0.0, std::atof(argv[9])) : 1.0;
    std::ifstream in(argv[5]);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            s.callers.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    if (s.callers.empty()) {
        std::fprintf(stderr, "no callers in %s\n", argv[5]);
        return 2;
    }
    std::vector<std::thread> threads;
    std::random_device rd;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(worker, std::ref(s), rd() + unsigned(i));
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const auto start = Clock::now();
    s.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    s.measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    s.stop = true;
    for (auto &t : threads)
        t.join();

    std::sort(s.latenciesMs.begin(), s.latenciesMs.end());
    auto pct = [&](double p) {
        return s.latenciesMs.empty()
                   ? 0.0
                   : s.latenciesMs[std::min(s.latenciesMs.size() - 1, size_t(p * double(s.latenciesMs.size())))];
    };
    long failed = 0;
    for (auto [k, v] : s.statuses)
        if (k < 200 || k >= 300)
            failed += v;
    std::printf("calls_per_second %.0f\n", double(s.latenciesMs.size()) / elapsed);
    std::printf("ok %zu\n", s.latenciesMs.size());
    std::printf("failed %ld\n", failed);
    std::printf("io_errors %ld\n", s.ioErrors);
    std::printf("p50_ms %.2f\n", pct(0.50));
    std::printf("p99_ms %.2f\n", pct(0.99));
    for (auto [k, v] : s.statuses)
        std::printf("status_%d %ld\n", k, v);
    if (!s.firstError.empty())
        std::printf("first_error %s\n", s.firstError.c_str());
    return 0;
}
