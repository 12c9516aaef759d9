#include "chat_bench_support.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_ws_proxy.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/preferences.hpp"
#include "platform/settings.hpp"

extern char** environ;

namespace kiv::bench {

namespace http = beast::http;
using tcp = asio::ip::tcp;
// Makes an operation return its error code in a tuple instead of throwing it.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Large enough for any message the benches send.
constexpr std::size_t kPageMessageLimit = 64 * 1024 * 1024;
// The number both sides agree on: startSelfAs puts the pipe there and reportReady writes to it.
constexpr int kReadyDescriptor = 3;
// serveProxy prints this prefix and heapInUseBytes searches for it, so both must use the same
// text.
constexpr const char* kHeapLine = "[bench] heap in use ";

namespace {

// Must run before the WebSocket handshake, because the decorator adds the Origin header to the
// upgrade request.
template <class Page>
void likeABrowser(Page& page, PageOptions options) {
  page.auto_fragment(false);
  page.write_buffer_bytes(options.writeBuffer);
  page.read_message_max(kPageMessageLimit);
  page.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  page.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::origin, kPageOrigin); }));
}

// Reads until every write end of the pipe is closed. An interrupted read is retried; another error
// returns what has arrived so far.
std::string readAll(int fd) {
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

SelfProcess startSelfAs(std::vector<std::string> arguments, const std::filesystem::path& console) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyDescriptor);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  arguments.insert(arguments.begin(), self);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  SelfProcess started;
  int failed = posix_spawn(&started.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (failed != 0) {
    ::close(ready[0]);
    throw std::runtime_error("cannot start " + arguments[1]);
  }
  started.ready = readAll(ready[0]);
  ::close(ready[0]);
  return started;
}

void endSelfProcess(pid_t pid) {
  // To kill(), zero and negative numbers mean process groups or every process, and -1 is the value
  // of a process that was never started.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Closing the descriptor matters as much as the line: it ends the parent's read.
void reportReady(const std::string& line) {
  if (::write(kReadyDescriptor, line.data(), line.size()) < 0) std::exit(1);
  ::close(kReadyDescriptor);
}

ProxyProcess::ProxyProcess(const std::filesystem::path& settingsFile,
                           const std::filesystem::path& folder)
    : console_(folder / "proxy-console.log") {
  auto started = startSelfAs({kServeProxyFlag, settingsFile.string(), folder.string()}, console_);
  pid_ = started.pid;
  std::istringstream line(started.ready);
  line >> port_ >> token_;
  if (port_ == 0 || token_.empty())
    throw std::runtime_error("the proxy process did not start; see " + console_.string());
}

ProxyProcess::~ProxyProcess() {
  endSelfProcess(pid_);
}

// The kernel counts in pages, so 256 resident pages of 4,096 bytes make 1 MB.
std::size_t ProxyProcess::rssBytes() const {
  std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Asks the child by SIGUSR1 and polls its log for a new heap line, up to 200 times 5 ms apart,
// blocking the calling thread for about a second at worst. The newest line holds the answer.
std::size_t ProxyProcess::heapInUseBytes() const {
  auto before = linesContaining(kHeapLine);
  ::kill(pid_, SIGUSR1);
  for (int wait = 0; wait < 200 && linesContaining(kHeapLine) == before; ++wait) ::usleep(5000);
  std::ifstream console(console_);
  std::string last;
  for (std::string line; std::getline(console, line);) {
    if (contains(line, kHeapLine)) last = line;
  }
  return std::strtoull(last.c_str() + last.find(kHeapLine) + std::strlen(kHeapLine), nullptr, 10);
}

double ProxyProcess::cpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (utime, stime) follow the command name, which ends at the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skipped;
  // The text now starts at field 3, so eleven fields are skipped and the next one read is field
  // 14.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  double user = 0, system = 0;
  fields >> user >> system;
  // Clock ticks to seconds: 250 user and 50 system ticks at 100 a second give 3 s.
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the whole log again on each call and counts a line once, however often the text occurs in
// it.
int ProxyProcess::linesContaining(const std::string& text) const {
  std::ifstream console(console_);
  int count = 0;
  for (std::string line; std::getline(console, line);) count += contains(line, text);
  return count;
}

int serveProxy(const std::filesystem::path& settingsFile, const std::filesystem::path& folder) {
  asio::io_context context;
  Preferences preferences(folder / "proxy-prefs.json");
  auto dns = std::make_shared<DnsService>(context.get_executor(),
                                          loadSettingsFrom(settingsFile).settings, preferences);
  runToEnd(context, dns->setupAliDnsClient());
  runToEnd(context, dns->runAliDnsBootstrap());
  // No page is loaded here; the fallback to the fixed site must not fire mid-run.
  dns->markShellPageLoaded();
  KivWsProxy proxy(context.get_executor(), dns, {});
  runToEnd(context, proxy.ensureStarted());
  // The signals are taken before the bench hears the proxy is ready: a SIGUSR1 it
  // sends at once would otherwise end the process.
  asio::signal_set stop(context, SIGTERM, SIGINT);
  stop.async_wait([&](auto, int) { context.stop(); });
  asio::signal_set heap(context, SIGUSR1);
  // One async_wait delivers one signal, so the handler arms the next wait itself. It is a
  // std::function so that the lambda can call it by name.
  std::function<void()> reportHeap = [&] {
    heap.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      // This runs from the event loop and not inside a signal handler, so allocator and stdio
      // calls are allowed.
      std::printf("%s%zu\n", kHeapLine, mallinfo2().uordblks);
      // Stdout is a file here and fully buffered; without the flush the waiting parent would not
      // see the line.
      std::fflush(stdout);
      reportHeap();
    });
  };
  reportHeap();
  reportReady(std::to_string(*proxy.port) + " " + kivWsProxyToken() + "\n");
  context.restart();
  context.run();
  return 0;
}

asio::awaitable<std::unique_ptr<PlainPage>> openProxiedPage(unsigned short port, std::string token,
                                                            std::string url, PageOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto page = std::make_unique<PlainPage>(executor);
  auto& socket = beast::get_lowest_layer(*page);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.socket().set_option(tcp::no_delay(true));
  likeABrowser(*page, options);
  // The URL is encoded so that its own ? and & stay inside the target parameter.
  auto target = "/kiv-ws?target=" + encodeUriComponent(url) + "&token=" + token;
  co_await page->async_handshake("127.0.0.1:" + std::to_string(port), target, asio::use_awaitable);
  co_return page;
}

asio::awaitable<std::unique_ptr<TlsPage>> openDirectPage(std::string address,
                                                         asio::ssl::context& tls, std::string url,
                                                         PageOptions options) {
  auto uri = Url::parse(url);
  if (!uri) throw std::invalid_argument("bad URL " + url);
  auto executor = co_await asio::this_coro::executor;
  auto page = std::make_unique<TlsPage>(executor, tls);
  auto& socket = beast::get_lowest_layer(*page);
  co_await socket.async_connect({asio::ip::make_address(address), uri->effectivePort()},
                                asio::use_awaitable);
  socket.socket().set_option(tcp::no_delay(true));
  auto& secure = page->next_layer();
  // The server name travels in the first handshake message, so it has to be set before the
  // handshake. The certificate is then checked against that name, not the address connected to.
  SSL_set_tlsext_host_name(secure.native_handle(), uri->host.c_str());
  secure.set_verify_mode(asio::ssl::verify_peer);
  secure.set_verify_callback(asio::ssl::host_name_verification(uri->host));
  co_await secure.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  likeABrowser(*page, options);
  co_await page->async_handshake(uri->host, uri->target(), asio::use_awaitable);
  co_return page;
}

template <class Page>
asio::awaitable<boost::system::error_code> sendMessage(Page& page, const std::string& data,
                                                       bool binary) {
  page.binary(binary);
  // The buffer only points at the caller's string, which must stay alive and unchanged until this
  // completes.
  auto [ec, size] = co_await page.async_write(asio::buffer(data), kAsTuple);
  co_return ec;
}

template <class Page>
asio::awaitable<Received> receiveMessage(Page& page) {
  beast::flat_buffer buffer;
  auto [ec, size] = co_await page.async_read(buffer, kAsTuple);
  co_return Received{ec, beast::buffers_to_string(buffer.data()), page.got_binary()};
}

template <class Page>
asio::awaitable<void> closePage(Page& page) {
  websocket::close_reason normal(websocket::close_code::normal);
  co_await page.async_close(normal, kAsTuple);
}

// The templates are defined in this source file, so other files can link only against the page
// types instantiated here.
template asio::awaitable<boost::system::error_code> sendMessage(PlainPage&, const std::string&,
                                                                bool);
template asio::awaitable<boost::system::error_code> sendMessage(TlsPage&, const std::string&, bool);
template asio::awaitable<Received> receiveMessage(PlainPage&);
template asio::awaitable<Received> receiveMessage(TlsPage&);
template asio::awaitable<void> closePage(PlainPage&);
template asio::awaitable<void> closePage(TlsPage&);

// Nearest rank, without interpolation: for 10 samples and p = 0.99 the rank is ceil(9.9) = 10, the
// largest. The clamp turns p = 0 into rank 1, and no samples give NaN.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// With an even count this is the lower middle value: the second of four.
double median(std::vector<double> samples) {
  return percentile(std::move(samples), 0.5);
}

std::string megabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The handler writes to locals of this call, which is sound because the loop does not leave before
// it has run.
void runToEnd(asio::io_context& context, asio::awaitable<void> work) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(context, std::move(work), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  context.restart();
  while (!done) context.run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace kiv::bench
