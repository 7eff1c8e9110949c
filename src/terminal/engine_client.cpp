/*
 * Runs a command in a container through the engine's HTTPS interface. ExecCreate yields an id that
 * the start, resize and inspect calls then use. Each call builds a request and passes it to one
 * shared routine, which opens a new connection, verifies the engine, sends the request and reads
 * the answer. Only ExecStart keeps its connection, handing it to the caller as a two-way stream;
 * the others drop theirs once the answer is read. The endpoint and TLS context prepared by Create
 * are common to all calls.
 */
#include "terminal/engine_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "terminal/engine_errors.h"

namespace terminal {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;

// Closes the socket directly, without a TLS goodbye, and does nothing for an object that never got
// a stream.
void HijackedConnection::Close() {
  if (!stream) return;
  error_code ignored;
  stream->lowest_layer().close(ignored);
}

namespace {

// Empty when the certificate was not the problem, which tells the caller to report the handshake's
// own error instead.
std::string verifyFailure(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(result);
}

// One limit for the whole process, 20 seconds unless changed; atomic, so it can be read and set
// from different threads.
std::atomic<long long>& limitMs() {
  static std::atomic<long long> ms{20000};
  return ms;
}

std::chrono::milliseconds engineLimit() { return std::chrono::milliseconds(limitMs().load()); }

// 20000 ms reads "20 s", while 1500 ms stays "1500 ms" rather than being rounded.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The result of one request. `status` stays 0 when no answer's headers arrived, and `conn` can be
// set even when `err` is, so `err` has to be looked at first.
struct Exchange {
  std::unique_ptr<HijackedConnection> conn;
  int status = 0;
  std::string body;
  Error err;
};

}  // namespace

// Takes effect for requests that start afterwards, since each computes its deadline at its
// beginning.
void SetEngineTimeLimitForTesting(std::chrono::milliseconds limit) { limitMs() = limit.count(); }

// Prepares the settings without contacting the engine, so an unreachable host shows up only at the
// first request.
Result<EngineClient> EngineClient::Create(const std::string& host_setting, const std::string& ca_file) {
  auto endpoint = ParseEngineHost(host_setting);
  if (!endpoint.ok()) return {{}, endpoint.err};
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  tls->set_default_verify_paths(ec);
  // The given CA is added to the system's default ones and does not replace them.
  if (!ca_file.empty()) {
    tls->load_verify_file(ca_file, ec);
    if (ec) return {{}, "Could not read CA certificate \"" + ca_file + "\": " + ec.message()};
  }
  // Without this a client handshake would succeed with a certificate that nobody vouches for.
  tls->set_verify_mode(ssl::verify_peer);
  EngineClient client;
  client.endpoint_ = endpoint.value;
  client.tls_ = std::move(tls);
  return {std::move(client), ""};
}

std::string EngineClient::url(const std::string& target) const {
  return "https://" + endpoint_.Authority() + target;
}

namespace {

// Connects, verifies the engine and sends one request; reads the answer's headers
// (and, unless `upgrade`, the whole body).
Exchange roundTrip(const EngineEndpoint& ep, const std::shared_ptr<ssl::context>& tls,
                   http::request<http::string_body>& req, const std::string& full_url, bool upgrade) {
  Exchange ex;
  http::response_parser<http::string_body> parser;
  const std::string method(req.method_string());
  // Moves `ex` out, so every use must return at once and leave it alone afterwards.
  auto fail = [&](const std::string& cause) {
    ex.err = EngineConnectError(method, full_url, cause);
    return std::move(ex);
  };
  ex.conn = std::make_unique<HijackedConnection>();
  ex.conn->ioc = std::make_unique<asio::io_context>();
  ex.conn->tls = tls;
  ex.conn->stream = std::make_unique<HijackedConnection::Stream>(*ex.conn->ioc, *tls);
  auto& stream = *ex.conn->stream;

  // Every step of the exchange shares one deadline; the step that misses it is
  // cancelled and named.
  const auto deadline = std::chrono::steady_clock::now() + engineLimit();
  asio::io_context& ioc = *ex.conn->ioc;
  // Turns one asynchronous operation into a blocking call bounded by the deadline. The handler
  // passed to `start` records the outcome in locals of this call. That is why a timed-out
  // operation is cancelled and then run to its end: its handler must not fire after those locals
  // are gone.
  auto step = [&](auto&& start) {
    error_code result = asio::error::would_block;
    bool done = false;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // A context that ran out of work counts as stopped and would not run the next step without
    // this.
    ioc.restart();
    ioc.run_until(deadline);
    if (done) return result;
    error_code ignored;
    stream.lowest_layer().cancel(ignored);
    ioc.restart();
    ioc.run();  // the cancelled step finishes
    return error_code(asio::error::timed_out);
  };
  auto late = [&](const char* during) {
    return fail("timed out after " + durationText(engineLimit()) + " " + during);
  };

  error_code ec;
  asio::ip::tcp::resolver resolver(ioc);
  const auto addresses = resolver.resolve(ep.host, ep.port, ec);
  if (ec) return fail("dial tcp: lookup " + ep.host + ": " + ec.message());
  ec = step([&](auto handler) { asio::async_connect(stream.lowest_layer(), addresses, handler); });
  if (ec == asio::error::timed_out) return late("while connecting");
  // A refused connection gets a message built from the user's host setting instead of the general
  // dialling text.
  if (ec == asio::error::connection_refused) {
    ex.err = EngineRefusedError(ep.setting);
    return ex;
  }
  if (ec) return fail("dial tcp " + ep.Authority() + ": " + ec.message());

  // The engine must prove the name we dialled: an IP address or a host name.
  SSL* ssl_handle = stream.native_handle();
  // The expected name has to be set before the handshake, which is where it is compared. An
  // address is matched against the certificate's IP entries; a host name is also sent as SNI,
  // which does not allow literal addresses.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  error_code addr_ec;
  asio::ip::make_address(ep.host, addr_ec);
  if (!addr_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_handle, ep.host.c_str());
  }
  ec = step([&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); });
  if (ec == asio::error::timed_out) return late("during the TLS handshake");
  if (ec) {
    const std::string verify = verifyFailure(ssl_handle);
    return fail(verify.empty() ? "tls: handshake failed: " + ec.message() : verify);
  }

  ec = step([&](auto handler) { http::async_write(stream, req, handler); });
  if (ec == asio::error::timed_out) return late("while sending the request");
  if (ec) return fail(ec.message());
  // 64 MiB, set before the headers are read because an announced length is already held against it
  // then.
  parser.body_limit(64 * 1024 * 1024);
  // The read may fetch bytes beyond the headers. They remain in `pending`, which belongs to the
  // connection, so the first output of an upgraded stream is not lost.
  ec = step([&](auto handler) { http::async_read_header(stream, ex.conn->pending, parser, handler); });
  if (ec == asio::error::timed_out) return late("while awaiting the answer");
  if (ec) return fail(ec.message());
  const int status = static_cast<int>(parser.get().result_int());
  // For a taken-over stream the body is the live session, and reading it here would wait for its
  // end. A refused upgrade, such as a 404, is still read in full for its error text.
  const bool taken_over = upgrade && (status == 101 || status == 200);
  if (!taken_over && !parser.is_done()) {
    ec = step([&](auto handler) { http::async_read(stream, ex.conn->pending, parser, handler); });
    if (ec == asio::error::timed_out) return late("while reading the answer");
    // An answer that ends with the connection may end without a TLS close.
    if (ec == ssl::error::stream_truncated || ec == http::error::end_of_stream) {
      error_code eof_ec;
      // Lets the parser judge the ending: a body delimited by the connection's close is complete,
      // while one shorter than its Content-Length becomes an error.
      parser.put_eof(eof_ec);
      ec = eof_ec;
    }
    if (ec) return fail(ec.message());
  }
  ioc.restart();  // the relay runs this context next
  // Redirect codes count as answered here; ExecStart narrows this to 101 and 200 itself.
  if (status < 200 || status >= 400) {
    if (!(upgrade && status == 101)) ex.err = EngineStatusError(status, parser.get().body(), full_url);
  }
  ex.status = status;
  ex.body = std::move(parser.get().body());
  return ex;
}

// Builds an HTTP/1.1 POST; a null `json` means an empty body without a content type.
http::request<http::string_body> makeRequest(const EngineEndpoint& ep, const std::string& target,
                                             const std::string* json) {
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, ep.Authority());
  req.set(http::field::user_agent, kEngineUserAgent);
  if (json) {
    req.set(http::field::content_type, "application/json");
    req.body() = *json;
  }
  // Derives Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  return req;
}

}  // namespace

Result<std::string> EngineClient::ExecCreate(const std::string& container, const ExecConfig& config) const {
  const std::string target = std::string("/") + kEngineApiVersion + "/containers/" + EscapePathSegment(container) + "/exec";
  const std::string body = ExecConfigJson(config);
  auto req = makeRequest(endpoint_, target, &body);
  auto ex = roundTrip(endpoint_, tls_, req, url(target), false);
  if (!ex.err.empty()) return {"", ex.err};
  return ExecIdFromAnswer(ex.body);
}

// Parsing runs with exceptions off: malformed text yields a discarded value and ends as an error
// result.
Result<std::string> ExecIdFromAnswer(const std::string& body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return {"", "invalid answer to exec create: not a JSON object"};
  const auto id = answer.find("Id");
  if (id == answer.end() || !id->is_string() || id->get<std::string>().empty())
    return {"", "invalid answer to exec create: no exec Id"};
  return {id->get<std::string>(), ""};
}

// On success the caller owns the open connection, and any bytes already read wait in its `pending`
// buffer.
Result<std::unique_ptr<HijackedConnection>> EngineClient::ExecStart(const std::string& exec_id,
                                                                    const ExecConfig& config) const {
  const std::string target = std::string("/") + kEngineApiVersion + "/exec/" + EscapePathSegment(exec_id) + "/start";
  const std::string body = ExecConfigJson(config);
  auto req = makeRequest(endpoint_, target, &body);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "tcp");
  auto ex = roundTrip(endpoint_, tls_, req, url(target), true);
  if (!ex.err.empty()) return {nullptr, ex.err};
  const int status = ex.status;
  if (status != 101 && status != 200)
    return {nullptr, "unable to upgrade to tcp, received " + std::to_string(status)};
  return {std::move(ex.conn), ""};
}

// Uses a connection of its own, so the size can change while the session's stream is busy.
Error EngineClient::ExecResize(const std::string& exec_id, int rows, int cols) const {
  const std::string target = std::string("/") + kEngineApiVersion + "/exec/" + EscapePathSegment(exec_id) +
                             "/resize?h=" + std::to_string(rows) + "&w=" + std::to_string(cols);
  auto req = makeRequest(endpoint_, target, nullptr);
  auto ex = roundTrip(endpoint_, tls_, req, url(target), false);
  return ex.err;
}

Result<bool> EngineClient::ExecRunning(const std::string& exec_id) const {
  const std::string target = std::string("/") + kEngineApiVersion + "/exec/" + EscapePathSegment(exec_id) + "/json";
  auto req = makeRequest(endpoint_, target, nullptr);
  // makeRequest produces a POST, but this query is a GET.
  req.method(http::verb::get);
  auto ex = roundTrip(endpoint_, tls_, req, url(target), false);
  if (!ex.err.empty()) return {false, ex.err};
  return RunningFromAnswer(ex.body);
}

Result<bool> RunningFromAnswer(const std::string& body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  // The end iterator only fills the place for a non-object; the test below rejects that case
  // before `running` is used.
  const auto running = answer.is_object() ? answer.find("Running") : answer.end();
  if (!answer.is_object() || running == answer.end() || !running->is_boolean())
    return {false, "invalid answer to exec inspect: no \"Running\" state"};
  return {running->get<bool>(), ""};
}

}  // namespace terminal
