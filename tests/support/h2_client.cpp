/*
 * Speaks HTTP/2 to a loopback server over one socket, with libnghttp2 holding the protocol state
 * and no thread of its own. The submitting methods queue frames in the session and flush() writes
 * them out at once. Replies are read only inside pump_until(), which feeds the session; the
 * session then runs the callbacks below, and these fill streams_, the GOAWAY fields and
 * pings_acked_. Request bodies wait in out_ until the library asks read_out for them. A test
 * therefore submits something and then pumps on a condition over that state.
 */
#include "support/h2_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "support/socket_io.hpp"

namespace tovrel::test {

namespace {

H2Client& self_of(void* user) { return *static_cast<H2Client*>(user); }

// Runs once per header field, so a stream's headers build up over several calls. Trailers arrive
// in HEADERS frames too and land in the same map.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& s = self_of(user).streams_[frame->hd.stream_id];
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  // A later status replaces an earlier one: after an interim 103 and then a 200, `status` is 200.
  if (n == ":status") {
    s.status = std::stoi(v);
  } else {
    s.headers.emplace(n, v);
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
  self_of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// Runs once a frame is complete, after on_header or on_data has delivered its contents, so a
// stream marked `ended` already has all its headers and body.
int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = self_of(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c.goaway_last_ = frame->goaway.last_stream_id;
    c.goaway_code_ = frame->goaway.error_code;
  } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    ++c.pings_acked_;
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    c.streams_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
  }
  // A response without a body, or one with trailers, ends on HEADERS rather than on DATA, so both
  // types are checked.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    c.streams_[frame->hd.stream_id].ended = true;
  }
  return 0;
}

int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& s = self_of(user).streams_[id];
  s.closed = true;
  // The code of a RST_STREAM from the server was stored by on_frame_recv and is kept. This fills
  // in the other closes, such as the client's own reset(), which ends here with NGHTTP2_CANCEL.
  if (code != 0 && s.reset == 0) s.reset = code;
  return 0;
}

// Called by the library during flush() whenever it can send DATA for the stream. With 100000 bytes
// queued and a `length` of 16384, six calls take 98304 bytes and the seventh takes the remaining
// 1696.
ssize_t read_out(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto& out = self_of(user).out_[id];
  // Taken from the front without moving the rest: a body of megabytes goes out in one pass.
  const std::size_t n = std::min(length, out.bytes.size() - out.taken);
  std::memcpy(buf, out.bytes.data() + out.taken, n);
  out.taken += n;
  // Clearing the drained buffer lets send() append to an empty one, and body_sent() relies on
  // `bytes` being empty.
  if (out.taken == out.bytes.size()) {
    out.bytes.clear();
    out.taken = 0;
  }
  // The end is flagged together with the last bytes. With nothing queued and `end` set, n is 0 and
  // an empty DATA frame closes the request.
  if (out.bytes.empty() && out.end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Parks the stream, as the body is still open but has no bytes yet; the resume call in send()
  // wakes it.
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

}  // namespace

H2Client::H2Client(std::uint16_t port, std::optional<std::uint32_t> initial_window) {
  fd_ = connect_loopback(port);
  // session_ stays null here, so test connected() before calling methods that submit frames.
  if (fd_ < 0) return;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Without automatic updates the server's allowance shrinks with each DATA byte, on the
  // connection as well as on the stream, until the test calls window_update().
  if (initial_window) nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_client_new2(&session, cb, this, option);
  nghttp2_option_del(option);
  // The session keeps its own copy of the callbacks and options, so both objects can go now.
  nghttp2_session_callbacks_del(cb);
  session_ = session;
  // Without a requested window the entry count below is 0 and this entry is not read; an empty
  // SETTINGS frame still goes out, as the connection preface requires one.
  const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window.value_or(0)};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, initial_window ? 1 : 0);
  // Writes the client preface and SETTINGS. The wait that follows ends early only for a server
  // that announces extended CONNECT or closes; otherwise the setting stays 0 and the wait takes
  // its full two seconds.
  flush();
  // The server's SETTINGS come first; read them so connect_protocol_enabled() knows.
  pump_until([&] { return nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) != 0; },
             std::chrono::milliseconds(2000));
}

H2Client::~H2Client() {
  if (session_ != nullptr) nghttp2_session_del(static_cast<nghttp2_session*>(session_));
  if (fd_ >= 0) ::close(fd_);
}

bool H2Client::connect_protocol_enabled() const {
  return session_ != nullptr && nghttp2_session_get_remote_settings(static_cast<nghttp2_session*>(session_),
                                                                    NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
}

std::int32_t H2Client::request(const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                               bool end_stream, const std::optional<std::string>& protocol) {
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  // Pseudo-headers must come before ordinary ones, so this goes in ahead of the caller's headers.
  if (protocol) fields.emplace_back(":protocol", *protocol);
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    // These entries point into `fields`, which must not change until the submit call; with
    // NGHTTP2_NV_FLAG_NONE the library copies the names and values there.
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto* session = static_cast<nghttp2_session*>(session_);
  // An empty body that stays open needs a provider too, since without one the HEADERS frame would
  // carry END_STREAM.
  const bool has_body = !body.empty() || !end_stream;
  nghttp2_data_provider provider{};
  provider.read_callback = read_out;
  const std::int32_t id =
      nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id < 0) return -1;
  // Must come before flush(), which may call read_out for this stream at once; that would
  // otherwise find an empty, open entry and park the stream.
  if (has_body) out_[id] = Outgoing{body, 0, end_stream};
  flush();
  return id;
}

void H2Client::send(std::int32_t stream, const std::string& bytes, bool end_stream) {
  auto& out = out_[stream];
  out.bytes += bytes;
  out.end = out.end || end_stream;
  // Fails when the stream is not parked, and the result can be ignored: read_out then finds the
  // new bytes on its next call.
  nghttp2_session_resume_data(static_cast<nghttp2_session*>(session_), stream);
  flush();
}

void H2Client::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(static_cast<nghttp2_session*>(session_), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  flush();
}

void H2Client::window_update(std::int32_t stream, std::int32_t increment) {
  nghttp2_submit_window_update(static_cast<nghttp2_session*>(session_), NGHTTP2_FLAG_NONE, stream, increment);
  flush();
}

void H2Client::ping() {
  nghttp2_submit_ping(static_cast<nghttp2_session*>(session_), NGHTTP2_FLAG_NONE, nullptr);
  flush();
}

// Bypasses the session, which does not learn of these bytes, so its view of the connection may
// differ from the server's afterwards.
void H2Client::send_raw(const std::string& bytes) {
  if (fd_ >= 0) (void)send_all(fd_, bytes);
}

bool H2Client::flush() {
  auto* session = static_cast<nghttp2_session*>(session_);
  if (fd_ < 0 || session == nullptr) return false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The returned block belongs to the session and holds only until the next call, so it is
    // written out before looping. 0 means nothing is left to send, a negative value a library
    // error.
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) return n == 0;
    if (!send_all(fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) return false;
  }
}

bool H2Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto* session = static_cast<nghttp2_session*>(session_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  // Checked before any reading, so a condition that already holds succeeds even with a zero
  // timeout.
  while (!done()) {
    if (fd_ < 0 || peer_closed_) return done();
    flush();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 100 ms at a time, so `done` is evaluated again even while the server is
    // silent.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      peer_closed_ = true;
      return done();
    }
    // A fatal protocol error is treated like a closed connection, as the session cannot go on
    // after it.
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
      peer_closed_ = true;
      return done();
    }
    // Sends what the received frames called for, such as SETTINGS and PING acknowledgements or
    // window updates.
    flush();
  }
  return true;
}

}  // namespace tovrel::test
