/*
 * End-to-end tests of ServerRun. Each test starts a server with an App on a port the system picks,
 * talks HTTP/1.1 to it through a raw-socket Client, and checks the bytes it gets back and what the
 * server printed. CapturedOutput points descriptors 1 and 2 at files: access lines land on stdout
 * and connection errors on stderr. It is created before the Server, so it also catches what the
 * server prints while shutting down. Handlers are lambdas wrapped by FunctionHandler. Threading
 * and signal behaviour is probed with mutexes and condition variables whose waits are bounded by
 * kPatience.
 */
#include "core/server/server_run.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/server/signals.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// A bound on every wait, so that a fault fails the test instead of hanging it.
constexpr auto kPatience = 30s;

// ---------------------------------------------------------------- output capture

// Points standard output and standard error at files while it lives; what a
// failing check printed meanwhile is replayed on the real stderr at the end.
class CapturedOutput {
 public:
  // Flushes first so that text already buffered goes to the real streams. It keeps the originals
  // with dup and then points 1 and 2 at anonymous temporary files with dup2. stdio's stdout and
  // stderr write through those descriptors, so they follow.
  CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ::dup2(::fileno(out_), 1);
    ::dup2(::fileno(err_), 2);
  }
  // Restores the saved descriptors before printing, so the replay reaches the real stderr.
  // HasFailure looks only at the current test, so a passing test prints nothing.
  ~CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "--- captured stdout:\n%s\n--- captured stderr:\n%s\n", out().c_str(), err().c_str());
    }
    std::fclose(out_);
    std::fclose(err_);
  }

  std::string out() const { return contents(out_); }
  std::string err() const { return contents(err_); }

 private:
  // Flushes stdio so buffered text reaches the file, then reads from offset 0 with pread. pread
  // leaves the shared file position alone, so later writes still append at the end.
  static std::string contents(std::FILE* file) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(::fileno(file), chunk, sizeof chunk, offset);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

  int saved_out_ = -1;
  int saved_err_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

// ---------------------------------------------------------------- client

struct HttpResponse {
  std::string head;  // status line and headers, the date's value replaced by <date>
  std::string body;
  // Text up to the first CRLF.
  std::string status_line() const { return head.substr(0, head.find("\r\n")); }
  // Needs CRLF on both sides, so only a whole header line matches. The last header line is
  // followed by the blank line's CRLF.
  bool has_header_line(std::string_view line) const {
    return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
  }
};

class Client {
 public:
  // An ip containing ':' selects IPv6. The receive timeout makes recv fail after kPatience instead
  // of blocking forever. TCP_NODELAY sends each small write at once.
  explicit Client(std::uint16_t port, const char* ip = "127.0.0.1") {
    const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval patience{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &address.sin6_addr);
      // A failed connect only sets connected_, because some tests expect the connection to be
      // refused.
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &address.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  std::uint16_t local_port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  // Written for an IPv4 loopback client, in the form the server prints in its access lines.
  std::string peer_text() const { return "127.0.0.1:" + std::to_string(local_port()); }

  // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE. On an error the rest of the bytes is dropped.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_bytewise(std::string_view bytes) {
    // One send call, so one write, per byte.
    for (char c : bytes) send(std::string_view(&c, 1));
  }
  // Half-closes, so the server sees end of stream while the client can still read the answer.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  /// Exactly `n` bytes, fewer only at the end of the stream.
  std::string read_exactly(std::size_t n) {
    // recv may bring more than n bytes. The excess stays in pending_ for the next read, which is
    // how pipelined responses are told apart.
    while (pending_.size() < n && fill()) {}
    std::string text = pending_.substr(0, n);
    pending_.erase(0, text.size());
    return text;
  }

  /// One response; `head_request` when it answers HEAD (a length, no body).
  HttpResponse read_response(bool head_request = false) {
    // Reads up to the blank line, then takes content-length bytes as the body. The search needs
    // the lower-case name the server writes, and no such header means an empty body. If the stream
    // ends before a full head, an empty response is returned.
    HttpResponse response;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return response;
    }
    response.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::size_t length = 0;
    const std::size_t at = response.head.find("\r\ncontent-length: ");
    // 18 is the length of "\r\ncontent-length: ", so the digits start there. stoul stops at the
    // CRLF after them.
    if (at != std::string::npos) length = std::stoul(response.head.substr(at + 18));
    if (!head_request) response.body = read_exactly(length);
    // The date varies between responses, so it is masked to allow byte-exact comparison.
    response.head = std::regex_replace(response.head, std::regex("\r\ndate: [^\r]*"), "\r\ndate: <date>");
    return response;
  }

  /// Whether the server closed the stream with nothing more to read.
  bool at_end() { return !fill() && pending_.empty(); }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string get(std::string_view target, std::string_view extra_headers = "") {
  // Includes Host, which HTTP/1.1 requests here must have. Each extra header must end in CRLF.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) + "\r\n";
}

// ---------------------------------------------------------------- handlers

class FunctionHandler final : public Handler {
 public:
  explicit FunctionHandler(std::function<PendingResponse(Request)> fn) : fn_(std::move(fn)) {}
  PendingResponse call(Request request) const override { return fn_(std::move(request)); }

 private:
  std::function<PendingResponse(Request)> fn_;
};

std::shared_ptr<Handler> handler(std::function<PendingResponse(Request)> fn) {
  return std::make_shared<FunctionHandler>(std::move(fn));
}

// What the handler saw: method, path, sorted query, headers in order, body.
PendingResponse echo(Request request) {
  std::string text = request.method + " " + request.path + "\n";
  // Copying into a std::map sorts the keys and prints one value per key, so a=1&a=2 prints only
  // "a=1".
  for (const auto& [key, value] : std::map<std::string, std::string>(request.query.begin(), request.query.end())) {
    text += "query " + key + "=" + value + "\n";
  }
  for (const auto& [name, value] : request.headers) text += "header " + name + ": " + value + "\n";
  text += "body=" + request.body;
  return Response::text(200, text);
}

PendingResponse answer_with(Response response) { return PendingResponse::ready(std::move(response)); }

Response make_response(std::uint16_t status, HeaderList headers, std::string body) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

std::string thread_name() {
  // pthread names hold at most 15 characters plus the NUL, hence 16 bytes. Tests use the name to
  // tell worker threads from blocking-pool threads.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// ---------------------------------------------------------------- server

class Server {
 public:
  explicit Server(App app, std::string host = "127.0.0.1", RunOptions options = {}) {
    // Port 0 lets the system pick a free port. wait_bound_port waits up to kPatience and leaves
    // port_ empty when binding failed.
    if (options.worker_threads == 0) options.worker_threads = 2;
    auto started = ServerRun::start(std::move(app), std::move(host), 0, options);
    run_ = std::move(std::get<std::unique_ptr<ServerRun>>(started));
    port_ = run_->wait_bound_port(kPatience);
  }
  ~Server() { stop(); }

  std::uint16_t port() const { return port_.value_or(0); }
  bool bound() const { return port_.has_value(); }
  ServerRun& run() { return *run_; }
  // Returns false when a worker was left running past the grace period. The destructor calls it
  // again, which the shutdown test shows changes nothing.
  bool stop() { return run_->abort_and_shutdown(); }

 private:
  std::unique_ptr<ServerRun> run_;
  std::optional<std::uint16_t> port_;
};

std::string access_line(const Client& client, std::string_view method, std::string_view path, std::string_view status,
                        int color) {
  // Client address, method in cyan, path in blue, then the status in the given ANSI color. The
  // timing appears as (Xms), to match without_timings.
  return client.peer_text() + " \x1b[36m" + std::string(method) + "\x1b[0m \x1b[34m" + std::string(path) +
         "\x1b[0m -> \x1b[" + std::to_string(color) + "m" + std::string(status) + "\x1b[0m (Xms)\n";
}

// Access-log lines with their elapsed milliseconds made comparable.
std::string without_timings(const std::string& log) {
  // Elapsed milliseconds vary, so they are masked before comparison.
  return std::regex_replace(log, std::regex("\\(\\d+ms\\)"), "(Xms)");
}

// The form of a stderr line from the server: the text in red plus a newline.
std::string red(std::string_view text) { return "\x1b[31m" + std::string(text) + "\x1b[0m\n"; }

App echo_app() {
  App app;
  app.router.route("GET", "/echo", handler(echo));
  app.router.route("POST", "/echo", handler(echo));
  return app;
}

// ---------------------------------------------------------------- tests

TEST(Server, RoutesKeepsTheConnectionAndLogsEachRequest) {
  // The inner scope destroys the Server before its output is checked, so every access line has
  // been written.
  CapturedOutput output;
  std::string expected_log;
  {
    Server server(echo_app());
    ASSERT_TRUE(server.bound());
    Client client(server.port());

    client.send(get("/echo?a=1&b=x%20y&a=2"));
    const HttpResponse found = client.read_response();
    EXPECT_EQ(
        found.head,
        "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ndate: <date>\r\ncontent-length: 55\r\n\r\n");
    EXPECT_EQ(found.body, "GET /echo\nquery a=1\nquery b=x y\nheader host: test\nbody=");

    client.send(get("/missing?q=1"));
    const HttpResponse missing = client.read_response();
    EXPECT_EQ(missing.head, "HTTP/1.1 404 Not Found\r\ndate: <date>\r\ncontent-length: 9\r\n\r\n");
    EXPECT_EQ(missing.body, "Not Found");

    // Only GET and POST are routed for /echo, so PUT gets a plain 404 and not a different status.
    client.send("PUT /echo HTTP/1.1\r\nHost: test\r\n\r\n");  // known path, other method
    EXPECT_EQ(client.read_response().status_line(), "HTTP/1.1 404 Not Found");

    client.send("HEAD /missing HTTP/1.1\r\nHost: t\r\n\r\n");
    const HttpResponse head = client.read_response(/*head_request=*/true);
    EXPECT_TRUE(head.has_header_line("content-length: 9"));
    // The HEAD answer announced 9 bytes but sent none. If it had sent them, this response would
    // not start with a status line.
    client.send(get("/echo"));  // nothing of the HEAD answer's body is in the way
    EXPECT_EQ(client.read_response().status_line(), "HTTP/1.1 200 OK");

    // Built while the client lives, since its local port appears in each line. Status colors here
    // are 32 for 200 and 31 for 404.
    expected_log = access_line(client, "GET", "/echo", "200", 32) + access_line(client, "GET", "/missing", "404", 31) +
                   access_line(client, "PUT", "/echo", "404", 31) + access_line(client, "HEAD", "/missing", "404", 31) +
                   access_line(client, "GET", "/echo", "200", 32);
  }
  EXPECT_EQ(without_timings(output.out()), expected_log);
  EXPECT_EQ(output.err(), "");
}

// All three requests go out in one write. The answers must come back in request order, the third
// with its 4-byte body.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  CapturedOutput output;
  Server server(echo_app());
  Client client(server.port());
  client.send(get("/echo?n=1") + get("/echo?n=2") +
              "POST /echo?n=3 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_NE(client.read_response().body.find("query n=1\n"), std::string::npos);
  EXPECT_NE(client.read_response().body.find("query n=2\n"), std::string::npos);
  const std::string third = client.read_response().body;
  EXPECT_NE(third.find("query n=3\n"), std::string::npos);
  EXPECT_NE(third.find("body=body"), std::string::npos);
}

// HTTP/1.0 without keep-alive closes after one answer. With Connection: keep-alive the connection
// serves a second request. HTTP/1.1 with Connection: close also closes. The status line is
// HTTP/1.1 in every case.
TEST(Server, ConnectionPersistenceFollowsVersionAndConnectionHeader) {
  CapturedOutput output;
  Server server(echo_app());
  {
    Client client(server.port());
    client.send("GET /echo HTTP/1.0\r\n\r\n");
    const HttpResponse response = client.read_response();
    EXPECT_EQ(response.status_line(), "HTTP/1.1 200 OK");
    EXPECT_TRUE(response.has_header_line("connection: close"));
    EXPECT_TRUE(client.at_end());
  }
  {
    Client client(server.port());
    client.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(client.read_response().has_header_line("connection: keep-alive"));
    client.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read_response().status_line(), "HTTP/1.1 200 OK");
  }
  {
    Client client(server.port());
    client.send(get("/echo", "Connection: close\r\n"));
    EXPECT_TRUE(client.read_response().has_header_line("connection: close"));
    EXPECT_TRUE(client.at_end());
  }
  // Stopped before err is read, so anything printed while closing the connections is included.
  server.stop();
  EXPECT_EQ(output.err(), "");  // closing between requests is not an error
}

// Names are lower-cased, order and the repeated set-cookie are kept, and the handler's
// Content-Length 99 is replaced by the real length 4. date and content-length are written after
// the handler's headers.
TEST(Server, WritesHandlerHeadersInOrderWithLowerCaseNames) {
  CapturedOutput output;
  App app;
  app.router.route(
      "GET", "/cookies", handler([](Request) {
        return answer_with(make_response(
            201, {{"X-Custom", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Length", "99"}}, "made"));
      }));
  Server server(std::move(app));
  Client client(server.port());
  client.send(get("/cookies"));
  const HttpResponse response = client.read_response();
  EXPECT_EQ(response.head,
            "HTTP/1.1 201 Created\r\nx-custom: 1\r\nset-cookie: a=1\r\nset-cookie: b=2\r\ndate: <date>\r\n"
            "content-length: 4\r\n\r\n");
  EXPECT_EQ(response.body, "made");
}

// Statuses 1000 and 99 fall outside three digits, and a CRLF in a header value cannot be written.
// The access line still shows what the handler returned (35 colors the bad statuses), but the
// client receives a plain 500 without the handler's headers or body.
TEST(Server, InvalidStatusIsAnswered500AfterTheLogShowedIt) {
  CapturedOutput output;
  std::string expected_log;
  {
    App app;
    for (std::uint16_t status : {1000, 99}) {
      app.router.route("GET", "/status/" + std::to_string(status), handler([status](Request) {
                         return answer_with(make_response(status, {{"x-a", "1"}}, "never sent"));
                       }));
    }
    app.router.route("GET", "/bad-header", handler([](Request) {
                       return answer_with(make_response(200, {{"x-bad", "a\r\nb"}}, "never sent"));
                     }));
    Server server(std::move(app));
    Client client(server.port());
    for (const char* path : {"/status/1000", "/status/99", "/bad-header"}) {
      client.send(get(path));
      const HttpResponse response = client.read_response();
      EXPECT_EQ(response.head, "HTTP/1.1 500 Internal Server Error\r\ndate: <date>\r\ncontent-length: 21\r\n\r\n");
      EXPECT_EQ(response.body, "Internal Server Error");
    }
    expected_log = access_line(client, "GET", "/status/1000", "1000", 35) +
                   access_line(client, "GET", "/status/99", "99", 35) +
                   access_line(client, "GET", "/bad-header", "200", 32);
  }
  EXPECT_EQ(without_timings(output.out()), expected_log);
}

// Values with bytes outside visible ASCII (the UTF-8 é, the 0x80 byte) never reach the handler. A
// tab is allowed, repeated headers keep their order, and the request still succeeds.
TEST(Server, OnlyVisibleAsciiHeaderValuesReachTheHandler) {
  CapturedOutput output;
  Server server(echo_app());
  Client client(server.port());
  client.send(get("/echo", "X-Utf8: caf\xc3\xa9\r\nX-Tab: a\tb\r\nX-Repeat: 1\r\nX-Repeat: 2\r\nX-High: \x80\r\n"));
  EXPECT_EQ(client.read_response().body,
            "GET /echo\nheader host: test\nheader x-tab: a\tb\nheader x-repeat: 1\nheader x-repeat: 2\nbody=");
}

// The same App is served twice. Without the setting the handler's headers pass untouched. With
// fingerprint.enabled, x-powered-by and x-ombrel-version follow the handler's own headers, and the
// router's 404 also gets x-framework: Ombrel. The handler's x-framework is left as it set it.
TEST(Server, FingerprintHeadersFollowTheSetting) {
  App app;
  app.router.route("GET", "/own", handler([](Request) {
                     return answer_with(make_response(200, {{"X-Framework", "custom"}}, ""));
                   }));
  CapturedOutput output;
  {
    Server plain(app);
    Client client(plain.port());
    client.send(get("/own") + get("/missing"));
    EXPECT_EQ(client.read_response().head,
              "HTTP/1.1 200 OK\r\nx-framework: custom\r\ndate: <date>\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(client.read_response().head, "HTTP/1.1 404 Not Found\r\ndate: <date>\r\ncontent-length: 9\r\n\r\n");
  }
  // The setting is merged into the same App before the second server takes its copy of it.
  app.settings.merge_map(Json{{"fingerprint", {{"enabled", true}}}});
  Server marked(app);
  Client client(marked.port());
  client.send(get("/own") + get("/missing"));
  EXPECT_EQ(
      client.read_response().head,
      "HTTP/1.1 200 OK\r\nx-framework: custom\r\nx-powered-by: Ombrel Framework\r\nx-ombrel-version: " OMBREL_VERSION
      "\r\n"
      "date: <date>\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(client.read_response().head,
            "HTTP/1.1 404 Not Found\r\nx-powered-by: Ombrel Framework\r\nx-framework: Ombrel\r\n"
            "x-ombrel-version: " OMBREL_VERSION "\r\ndate: <date>\r\ncontent-length: 9\r\n\r\n");
}

// With Expect: 100-continue, the 25-byte interim answer comes before the body is read, and the
// client sends the body only after seeing it. In the chunked request the chunk extension is
// ignored and the trailer does not appear among the handler's headers.
TEST(Server, BodiesContinueAndTrailers) {
  CapturedOutput output;
  Server server(echo_app());
  Client client(server.port());

  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hello");
  EXPECT_EQ(client.read_response().body,
            "POST /echo\nheader host: t\nheader expect: 100-continue\nheader content-length: 5\nbody=hello");

  client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(client.read_response().body,
            "POST /echo\nheader host: t\nheader transfer-encoding: chunked\nbody=hello world");
}

// Trailers are parsed into the head's field list, each after the fields of
// its name: one named like a head field must neither reach the handler nor
// push a head field out.
TEST(Server, TrailersNamedLikeHeadFieldsAreDropped) {
  // Host and X-Role sent again as trailers leave the handler seeing the values from the head.
  CapturedOutput output;
  Server server(echo_app());
  Client client(server.port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nX-Role: user\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nHost: evil\r\nX-Role: admin\r\n\r\n");
  EXPECT_EQ(client.read_response().body,
            "POST /echo\nheader host: t\nheader x-role: user\nheader transfer-encoding: chunked\nbody=hello");
}

TEST(Server, SlowClientHoldsUpNoOneAndIsStillAnswered) {
  CapturedOutput output;
  // One worker: the slow client sends half its request a byte at a time, yet the quick client is
  // answered first. A partial request therefore does not hold the worker, and the slow request is
  // still answered once it completes.
  Server server(echo_app(), "127.0.0.1", RunOptions{.worker_threads = 1});
  Client slow(server.port());
  Client quick(server.port());
  const std::string request = get("/echo?who=slow");
  slow.send_bytewise(request.substr(0, request.size() / 2));
  quick.send(get("/echo?who=quick"));
  EXPECT_NE(quick.read_response().body.find("query who=quick"), std::string::npos);
  slow.send_bytewise(request.substr(request.size() / 2));
  EXPECT_NE(slow.read_response().body.find("query who=slow"), std::string::npos);
}

std::uint64_t peak_virtual_kib() {
  // VmPeak is the process's peak virtual memory in KiB. stoull skips the blanks after the label
  // and stops at " kB". Returns 0 when the line is not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

TEST(Server, HostileRequestsAreRefusedAndClosedWithoutHarmingOthers) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* status_line;
    const char* error;
    // Half-closes after the bytes, so the server sees end of stream mid-message and reports a
    // partial message.
    bool finish_sending = false;
  };
  // Announces 10^11 bytes but sends only 9. The peak-memory check below relies on this case.
  const std::string huge_length = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000000\r\n\r\nonly this";
  // Transfer-Encoding must end in one chunked: an unknown coding before it gets 501, any other
  // misuse 400. chunked is refused in HTTP/1.0 and next to Content-Length, and the error names
  // whichever of the two came second. The oversized head carries 9000 bytes in one header.
  const Case cases[] = {
      {"coding after chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Transfer-Encoding"},
      {"no chunked at all", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Transfer-Encoding"},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "unsupported Transfer-Encoding"},
      {"codings on two lines",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "unsupported Transfer-Encoding"},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Transfer-Encoding"},
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "no Host header"},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "more than one Host header"},
      {"chunked misspelt", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunkedx\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Transfer-Encoding"},
      {"blank before colon", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad field"},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Transfer-Encoding"},
      {"length then chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Transfer-Encoding"},
      {"chunked then length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Content-Length"},
      {"gzip then length", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "bad Transfer-Encoding"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request", "multiple Content-Length"},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad Content-Length"},
      {"chunk size not hex",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad chunk"},
      {"chunk size overflow",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad chunk"},
      {"NUL in a value", std::string("GET /echo HTTP/1.1\r\nHost: t\r\nX-A: a\0b\r\n\r\n", 40),
       "HTTP/1.1 400 Bad Request", "bad value"},
      {"control byte in a name", "GET /echo HTTP/1.1\r\nHost: t\r\nX\x01A: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad field"},
      {"control byte in the target", "GET /e\x01ho HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad target"},
      {"unknown version", "GET /echo HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad version"},
      {"oversized head", get("/echo", "X-Big: " + std::string(9000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "header limit exceeded"},
      {"huge length, no body", huge_length, "HTTP/1.1 400 Bad Request", "partial message", true},
      {"head cut short", "GET /echo HT", "HTTP/1.1 400 Bad Request", "partial message", true},
  };

  CapturedOutput output;
  std::string expected_errors;
  std::uint64_t peak_before = 0;
  std::uint64_t peak_after = 0;
  {
    Server server(echo_app());
    // Connected before any bad request, so each case also shows an existing connection survives.
    Client bystander(server.port());
    bystander.send(get("/echo"));
    ASSERT_EQ(bystander.read_response().status_line(), "HTTP/1.1 200 OK");
    // Measured after a normal exchange, so the memory that exchange needs is already in the peak.
    peak_before = peak_virtual_kib();
    for (const Case& c : cases) {
      Client hostile(server.port());
      hostile.send(c.bytes);
      if (c.finish_sending) hostile.finish_sending();
      const HttpResponse response = hostile.read_response();
      EXPECT_EQ(response.status_line(), c.status_line) << c.label;
      EXPECT_TRUE(response.has_header_line("connection: close")) << c.label;
      EXPECT_EQ(response.body, "") << c.label;
      EXPECT_TRUE(hostile.at_end()) << c.label;
      // One red "connection error" line per case, in case order.
      expected_errors += red(std::string("connection error: ") + c.error);

      bystander.send(get("/echo"));
      EXPECT_EQ(bystander.read_response().status_line(), "HTTP/1.1 200 OK") << c.label;
    }
    peak_after = peak_virtual_kib();
  }
  EXPECT_EQ(output.err(), expected_errors);
  // The 10^11-byte announcement reserved nothing it had not received.
  EXPECT_LT(peak_after - peak_before, 256u * 1024u);
}

// An idle client closing without sending, and a client closing after a full exchange, both count
// as clean: nothing goes to stderr.
TEST(Server, ClientsThatLeaveCleanlyPrintNothing) {
  CapturedOutput output;
  {
    Server server(echo_app());
    { Client idle(server.port()); }
    {
      Client once(server.port());
      once.send(get("/echo"));
      once.read_response();
    }
    Client last(server.port());  // proves the earlier closes were handled
    last.send(get("/echo"));
    last.read_response();
  }
  EXPECT_EQ(output.err(), "");
}

// after_blocking runs its job on a thread named ombrel-blocking and then calls the continuation.
// on_worker moves the final step to a worker. With one worker, /release must be served while
// /slow's job waits. A throwing job passes its exception_ptr to the continuation; a handler that
// throws directly gets a plain 500.
TEST(Server, BlockingJobsRunOnThePoolWithoutHoldingTheWorker) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  App app;
  app.router.route("GET", "/slow", handler([&](Request) {
                     // Shared because the job and the continuation run on different threads at
                     // different times. Each lambda holds the shared_ptr by value, which keeps the
                     // string alive.
                     auto outcome = std::make_shared<std::string>();
                     return PendingResponse::after_blocking(
                         [&, outcome] {
                           std::unique_lock lock(mutex);
                           // Bounded by kPatience, so a missing release shows in the body instead
                           // of hanging.
                           const bool in_time = changed.wait_for(lock, kPatience, [&] { return released; });
                           *outcome = (in_time ? "released on " : "never released on ") + thread_name();
                         },
                         [outcome](std::exception_ptr) {
                           return PendingResponse::on_worker(
                               [outcome] { return Response::text(200, *outcome + ", answered on " + thread_name()); });
                         });
                   }));
  app.router.route("GET", "/release", handler([&](Request) {
                     std::lock_guard lock(mutex);
                     released = true;
                     changed.notify_all();
                     return Response::text(200, "done");
                   }));
  app.router.route("GET", "/failing-job", handler([](Request) {
                     return PendingResponse::after_blocking(
                         [] { throw std::runtime_error("boom"); },
                         [](std::exception_ptr failure) {
                           try {
                             // failure is null when the job returned normally, and then the 200
                             // answer is built.
                             if (failure) std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                             return PendingResponse::ready(Response::text(500, std::string("job: ") + e.what()));
                           }
                           return PendingResponse::ready(Response::text(200, "no failure"));
                         });
                   }));
  app.router.route("GET", "/throwing", handler([](Request) -> PendingResponse { throw std::logic_error("bug"); }));

  CapturedOutput output;
  Server server(std::move(app), "127.0.0.1", RunOptions{.worker_threads = 1});
  Client waiting(server.port());
  Client releasing(server.port());
  waiting.send(get("/slow"));
  releasing.send(get("/release"));  // served by the only worker while the job waits
  EXPECT_EQ(releasing.read_response().body, "done");
  EXPECT_EQ(waiting.read_response().body, "released on ombrel-blocking, answered on ombrel-worker");

  waiting.send(get("/failing-job"));
  const HttpResponse failed = waiting.read_response();
  EXPECT_EQ(failed.status_line(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed.body, "job: boom");

  waiting.send(get("/throwing"));
  const HttpResponse thrown = waiting.read_response();
  EXPECT_EQ(thrown.status_line(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(thrown.body, "Internal Server Error");
}

// Two workers and three handlers that each block inside on_worker until released. All three must
// be inside at once, and an unrelated request must still get its answer.
TEST(Server, StepsThatBlockHoldUpNoOtherConnection) {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  App app = echo_app();
  app.router.route("GET", "/hold", handler([&](Request) {
                     return PendingResponse::on_worker([&] {
                       std::unique_lock lock(mutex);
                       ++entered;
                       changed.notify_all();
                       changed.wait_for(lock, kPatience, [&] { return released; });
                       return Response::text(200, thread_name());
                     });
                   }));
  CapturedOutput output;
  Server server(std::move(app), "127.0.0.1", RunOptions{.worker_threads = 2});
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Client>(server.port()));
    holders.back()->send(get("/hold"));
  }
  {
    std::unique_lock lock(mutex);
    // Holds only once all three steps are inside together, which two workers alone could not do.
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return entered == 3; }));  // all three at once
  }
  Client other(server.port());
  other.send(get("/echo"));
  EXPECT_EQ(other.read_response().status_line(), "HTTP/1.1 200 OK");
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::multiset<std::string> places;
  // A multiset because the three answers may arrive in any order and carry the same thread name.
  for (auto& holder : holders) places.insert(holder->read_response().body);
  // More steps held up than there are workers: the server added workers.
  EXPECT_EQ(places, (std::multiset<std::string>{"ombrel-worker", "ombrel-worker", "ombrel-worker"}));
}

// held_by_test is taken before the server starts, so the handler blocks on it. With a 200ms grace,
// stop gives up waiting, returns false and records the outcome as cancelled.
TEST(Server, ShutdownDoesNotWaitForeverForABlockedHandler) {
  std::mutex held_by_test;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  App app;
  app.router.route("GET", "/locked", handler([&](Request) {
                     {
                       std::lock_guard lock(mutex);
                       entered = true;
                       changed.notify_all();
                     }
                     std::lock_guard blocked(held_by_test);
                     return Response::text(200, "late");
                   }));
  CapturedOutput output;
  // Locked on the test thread, which also unlocks it later, as std::mutex requires.
  std::unique_lock holding(held_by_test);
  Server server(std::move(app), "127.0.0.1", RunOptions{.worker_threads = 1, .shutdown_grace = 200ms});
  Client client(server.port());
  client.send(get("/locked"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return entered; }));
  }
  EXPECT_FALSE(server.stop());  // the worker was left inside the handler
  EXPECT_FALSE(server.stop());  // and asking again changes nothing
  EXPECT_EQ(server.run().outcome()->kind, ServerOutcome::Kind::cancelled);

  // The abandoned worker finishes on its own once the lock is free; its log
  // line is the last thing it does for this test.
  holding.unlock();
  // Polls the captured stdout until the abandoned worker's access line appears, for at most
  // kPatience.
  for (auto waited = 0ms; output.out().empty() && waited < kPatience; waited += 10ms) std::this_thread::sleep_for(10ms);
  EXPECT_NE(output.out().find("/locked"), std::string::npos);
}

// Connections still waiting on the blocking pool when the server stops are
// torn down with the runtime; their sockets must go before the socket
// service does (the sanitizer build reports it otherwise).
TEST(Server, StoppingWithJobsInFlightFreesEverythingInOrder) {
  // Atomic because each job increments it on a pool thread while the test thread polls it.
  std::atomic<int> waiting{0};
  App app;
  app.router.route("GET", "/wait", handler([&](Request) {
                     return PendingResponse::after_blocking(
                         [&] {
                           ++waiting;
                           while (!blocking_job_should_stop()) std::this_thread::sleep_for(1ms);
                         },
                         [](std::exception_ptr) { return PendingResponse::ready(Response::text(200, "late")); });
                   }));
  CapturedOutput output;
  // Runs three cycles of starting, filling the blocking pool with five waiting jobs and stopping.
  // blocking_job_should_stop lets each job return once shutdown begins, so stop returns true and
  // each client sees its stream closed without an answer.
  for (int cycle = 0; cycle < 3; ++cycle) {
    waiting = 0;
    Server server(app);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      clients.back()->send(get("/wait"));
    }
    // Waits until all five jobs are running, so the stop really meets jobs in flight.
    for (auto waited = 0ms; waiting < 5 && waited < kPatience; waited += 1ms) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting, 5);
    EXPECT_TRUE(server.stop());
    for (auto& client : clients) EXPECT_TRUE(client->at_end());
  }
}

TEST(Server, AddressesMustBeNumeric) {
  CapturedOutput output;
  // Host names, bare IPv6, short or zero-padded IPv4, a port suffix, an unclosed bracket, empty
  // text and a bracketed name all fail with the same error. The run finishes on its own without
  // binding, so a 0ms wait_bound_port yields nothing.
  for (const char* host : {"localhost", "::1", "1.2.3", "01.2.3.4", "1.2.3.4:80", "[::1", "", "[localhost]"}) {
    auto started = ServerRun::start(echo_app(), host, 8000);
    auto& run = *std::get<std::unique_ptr<ServerRun>>(started);
    ASSERT_TRUE(run.wait_finished(kPatience)) << host;
    EXPECT_FALSE(run.wait_bound_port(0ms)) << host;
    const ServerOutcome outcome = *run.outcome();
    ASSERT_EQ(outcome.kind, ServerOutcome::Kind::failed) << host;
    EXPECT_EQ(outcome.error->to_string(), "invalid address: invalid socket address syntax") << host;
  }

  std::string peer;
  {
    Server server(echo_app(), "[::1]");
    ASSERT_TRUE(server.bound());
    Client client(server.port(), "::1");
    ASSERT_TRUE(client.connected());
    client.send(get("/echo"));
    EXPECT_EQ(client.read_response().status_line(), "HTTP/1.1 200 OK");
    peer = "[::1]:" + std::to_string(client.local_port());
  }
  // rfind at 0 checks that the log starts with the bracketed IPv6 peer and its port.
  EXPECT_EQ(output.out().rfind(peer + " ", 0), 0u) << output.out();
}

// Binding the port the first server holds fails as an io error carrying the system's message, and
// prints nothing to either stream.
TEST(Server, PortInUseIsAnIoErrorAndPrintsNothing) {
  CapturedOutput output;
  Server first(echo_app());
  auto started = ServerRun::start(echo_app(), "127.0.0.1", first.port());
  auto& second = *std::get<std::unique_ptr<ServerRun>>(started);
  ASSERT_TRUE(second.wait_finished(kPatience));
  const ServerOutcome outcome = *second.outcome();
  ASSERT_EQ(outcome.kind, ServerOutcome::Kind::failed);
  EXPECT_EQ(outcome.error->to_string(), "io error: Address already in use");
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

// When descriptors run out, accept fails. The server must print one red line, keep running, and
// accept the waiting connection once descriptors are free again.
TEST(Server, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan probes memory through a pipe; with no descriptor left it reports
  // every virtual call as an invalid object and ends the process.
  GTEST_SKIP() << "needs descriptors the sanitizers' probes would take";
#endif
  CapturedOutput output;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Lowers the soft limit only when soft equals hard and is above 64, so the check below sees the
  // server raise soft back to hard.
  if (saved.rlim_cur == saved.rlim_max && saved.rlim_max > 64) {
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  Server server(echo_app());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);  // listening raised the soft limit to the hard one

  // Once a request was served the server holds every descriptor it keeps
  // (listener, signal wakeup, this connection), so the count below is final.
  Client warm(server.port());
  warm.send(get("/echo"));
  ASSERT_EQ(warm.read_response().status_line(), "HTTP/1.1 200 OK");
  // Room for exactly one more descriptor: the client's socket takes it, and
  // the server's accept finds none left.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = raised;
  // The soft limit caps descriptor numbers below it, so lowest_free + 1 admits lowest_free itself
  // and nothing higher.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Client client(server.port());
  // The kernel completes the connection even though the server cannot accept it yet.
  EXPECT_TRUE(client.connected());
  const std::string paused = red("ombrel: accept paused: Too many open files");
  // Waits for the pause message before restoring the limit, so the failed accept has really
  // happened.
  for (auto waited = 0ms; output.err().empty() && waited < kPatience; waited += 5ms) std::this_thread::sleep_for(5ms);
  ::setrlimit(RLIMIT_NOFILE, &raised);

  client.send(get("/echo"));  // accepted once descriptors are free again
  EXPECT_EQ(client.read_response().status_line(), "HTTP/1.1 200 OK");
  warm.send(get("/echo"));
  EXPECT_EQ(warm.read_response().status_line(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(server.run().finished());
  // Exactly one line, although accept failed repeatedly while the limit was tight.
  EXPECT_EQ(output.err(), paused);  // one line for the whole run of failures
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Written from a signal handler, hence volatile sig_atomic_t.
volatile std::sig_atomic_t earlier_handler_calls = 0;
void earlier_handler(int) { earlier_handler_calls = earlier_handler_calls + 1; }

// For each signal an earlier handler is installed first. The server must stop with success, print
// the yellow shutting-down line once, still run the earlier handler exactly once, set the flag
// registered through signals::register_flag, and close its listener.
TEST(Server, SigtermAndSigintStopTheServerAndEarlierHandlersStillRun) {
  for (int signo : {SIGTERM, SIGINT}) {
    struct sigaction earlier {};
    earlier.sa_handler = earlier_handler;
    sigemptyset(&earlier.sa_mask);
    ASSERT_EQ(::sigaction(signo, &earlier, nullptr), 0);
    const int calls_before = earlier_handler_calls;
    std::atomic<bool> flag{false};
    // The asserts here treat a falsy result as success. The flag is unregistered at the end, so
    // the next iteration registers again from scratch.
    ASSERT_FALSE(signals::register_flag(&flag));

    CapturedOutput output;
    Server server(echo_app());
    Client served(server.port());
    served.send(get("/echo"));
    ASSERT_EQ(served.read_response().status_line(), "HTTP/1.1 200 OK");

    std::raise(signo);
    ASSERT_TRUE(server.run().wait_finished(kPatience)) << signo;
    EXPECT_EQ(server.run().outcome()->kind, ServerOutcome::Kind::success) << signo;
    EXPECT_EQ(output.err(), "\x1b[33mombrel: shutting down\x1b[0m\n") << signo;
    EXPECT_EQ(earlier_handler_calls, calls_before + 1) << signo;
    EXPECT_TRUE(flag) << signo;
    EXPECT_FALSE(Client(server.port()).connected()) << signo;  // the listener is closed
    signals::unregister_flag(&flag);
  }
}

// signals::hook installs handling first, so the raised SIGTERM does not end the process. The
// server started afterwards must not take that earlier signal as a request to stop.
TEST(Server, SignalsBeforeTheServerStartedAreNotSeen) {
  CapturedOutput output;
  ASSERT_FALSE(signals::hook(SIGTERM));
  std::raise(SIGTERM);
  Server server(echo_app());
  Client client(server.port());
  client.send(get("/echo"));
  EXPECT_EQ(client.read_response().status_line(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(server.run().finished());
}

}  // namespace
}  // namespace ombrel
