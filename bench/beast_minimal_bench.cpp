// The anchor of the HTTP front end's figures: the smallest useful Boost.Beast server, built the
// way the daemon's front end is (one io_context run by one thread per logical processor, each
// connection a coroutine on a strand of its own, HTTP/1.1 keep-alive), answering every request
// with a fixed JSON body about the size of GET /health's. No routing, no layers, no store.
//
//   beast_minimal_bench [port] [threads]      (defaults: 18788, the number of logical processors)
//
// Runs until killed; bench/health_wrk.sh starts it and runs wrk against it beside the daemon.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kBody =
    R"({"db_size_bytes":4096,"device_id":"0123456789abcdef0123456789abcdef","memories_total":0,)"
    R"("qem_cache_entries":0,"qem_hit_rate":0.0,"qem_hits":0,"qem_misses":0,"status":"ok",)"
    R"("sync":{"enabled":false,"passphrase_set":true},"uptime_secs":1,"vault":"/tmp/vault","vault_id":null,)"
    R"("version":"0.0.0"})";

asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [rec, rn] = co_await http::async_read(stream, buffer, request, kTuple);
    if (rec) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = kBody;
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, response, kTuple);
    if (wec || !response.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, asio::io_context& ioc) {
  for (;;) {
    auto strand = asio::make_strand(ioc);
    tcp::socket socket(strand);
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec) continue;
    asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 18788;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(ioc, accept(acceptor, ioc), asio::detached);
  std::printf("listening on 127.0.0.1:%u with %u threads\n", port, threads);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
