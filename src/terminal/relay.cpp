/*
 * Runs a session on three threads: one I/O thread that alone touches the TLS stream, an input
 * thread that blocks on local reads and posts its writes to it, and the caller, which waits for
 * the output's result. The end of the remote output decides when the session is over; the end of
 * local input only half-closes the connection. Shutdown follows a fixed order: stop the input,
 * join its thread, then stop the I/O loop.
 */
#include "terminal/relay.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "frontend/error.h"
#include "frontend/log.h"
#include "terminal/input_source.h"
#include "terminal/raw_mode.h"

namespace terminal {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

Error writeAll(int fd, const char* data, size_t size) {
  // write() may take only part of the data, so the loop advances until nothing is left.
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("write: ") + ErrnoText(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return "";
}

bool endOfStream(const error_code& ec) {
  // A peer that closes without a TLS close alert has still ended the stream.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// The output relay: reads the connection on the session's I/O thread.
class OutputRelay {
 public:
  OutputRelay(HijackedConnection& conn, int out) : conn_(conn), out_(out) {}

  void Start() {
    // These bytes came before anything still to be read from the stream, so they must be written
    // first.
    if (conn_.pending.size() > 0) {
      const auto data = conn_.pending.data();
      const Error err = writeAll(out_, static_cast<const char*>(data.data()), data.size());
      conn_.pending.consume(conn_.pending.size());
      if (!err.empty()) return finish(err);
    }
    readMore();
  }
  std::future<Error> Result() { return result_.get_future(); }

 private:
  void readMore() {
    conn_.stream->async_read_some(asio::buffer(buf_), [this](const error_code& ec, size_t n) {
      // Data is written before the error is looked at, so bytes delivered along with an end of
      // stream are not lost.
      if (n > 0) {
        const Error err = writeAll(out_, buf_, n);
        if (!err.empty()) return finish(err);
      }
      if (ec) return finish(endOfStream(ec) ? "" : ec.message());
      readMore();
    });
  }
  // Each path returns right after calling this and starts no further read, since a promise accepts
  // only one value.
  void finish(const Error& err) {
    logging::Debug("[hijack] End of stdout");
    result_.set_value(err);
  }

  HijackedConnection& conn_;
  int out_;
  char buf_[32 * 1024];
  std::promise<Error> result_;  // room for the one result
};

}  // namespace

Error holdHijackedConnection(const LocalStreams& streams, HijackedConnection& resp) {
  std::unique_ptr<RawTerminal> raw;
  const char* noraw = std::getenv("NORAW");
  if (isatty(streams.input) && (!noraw || !*noraw)) {
    auto entered = RawTerminal::Enter(streams.input);
    if (!entered.ok()) return entered.err;
    raw = std::move(entered.value);
  }
  // The relay writes straight to the descriptor, so text still in stdio's buffer has to go out
  // first.
  std::fflush(stdout);

  auto& ioc = *resp.ioc;
  // Keeps run() going while no operation is pending; otherwise handlers posted by the input thread
  // might never run and its waits would not end.
  auto work = asio::make_work_guard(ioc);
  OutputRelay output(resp, streams.output);
  auto output_result = output.Result();
  asio::post(ioc, [&] { output.Start(); });
  std::thread io_thread([&] { ioc.run(); });

  std::atomic<bool> stopping{false};
  InputSource input(streams.input, streams.input_buffer);
  std::thread input_thread([&] {
    std::string chunk, error;
    for (;;) {
      const auto status = input.Read(chunk, 32 * 1024, error);
      if (status != InputSource::Status::Data) break;
      // Waiting for each write keeps chunk and sent alive while the handlers refer to them, and
      // keeps writes from overlapping.
      std::promise<error_code> sent;
      asio::post(ioc, [&] {
        // The flag is set before the cancel is posted: a write begun earlier gets cancelled, and
        // one that comes later is turned away here.
        if (stopping) return sent.set_value(asio::error::operation_aborted);
        asio::async_write(*resp.stream, asio::buffer(chunk),
                          [&](const error_code& ec, size_t) { sent.set_value(ec); });
      });
      if (sent.get_future().get()) break;
    }
    // The remote shell sees the end of its input; the TLS session stays up for its output.
    std::promise<void> closed;
    asio::post(ioc, [&] {
      error_code ignored;
      if (!stopping) resp.stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  });

  const Error err = output_result.get();
  if (!err.empty()) logging::Debug("Error receiveStdout: " + err);

  // The remote side has ended: stop the input relay before it takes any more local input.
  stopping = true;
  input.Stop();
  asio::post(ioc, [&] {
    error_code ignored;
    resp.stream->lowest_layer().cancel(ignored);
  });
  // Must precede ioc.stop(), because the input thread may still be waiting for a posted handler.
  input_thread.join();
  work.reset();
  ioc.stop();
  io_thread.join();
  return err;
}

}  // namespace terminal
