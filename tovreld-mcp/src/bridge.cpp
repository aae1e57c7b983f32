/*
 * Serves MCP over standard input and output, one JSON-RPC message a line, and passes tool calls on
 * to the tovreld daemon. run_bridge sets up the streams and the daemon client, then serve loops:
 * read_line takes a bounded line, handle_message turns it into an optional response and
 * write_response sends it. Standard output carries only responses, so log text has to go to
 * standard error through say. A bad line or a failed write costs one exchange and the loop goes
 * on; the end of input or a read fault ends it.
 */
#include "bridge.hpp"

#include <csignal>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <unistd.h>

#include "bridge_cli.hpp"
#include "fd_streams.hpp"
#include "tool_calls.hpp"
#include "tool_catalog.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/utf8.hpp"
#include "tovrel-core/version.hpp"

namespace tovrel::mcp {

// Handed to the client in the initialize result. The \x escapes are the UTF-8 bytes of a dash; a
// hex escape swallows every hex digit that follows, so the space after \x94 has to stay.
const std::string_view kServerInstructions =
    "Tovrel capture is explicit-only: nothing is stored unless you explicitly call tovrel_capture. tovrel_search / "
    "tovrel_get / tovrel_context / tovrel_health only read. If the user wants a memory saved, call tovrel_capture "
    "yourself \xE2\x80\x94 never assume it happened. Standardized capture contract (the daemon enforces the "
    "mechanical parts): content is one self-contained sentence, dense and specific \xE2\x80\x94 readable alone, with "
    "concrete names, commit hashes, or dates, never vague context like \"discussed X\"; tags use the project's own "
    "vocabulary (lowercase, kebab-case); generic tags like note/misc/other are dropped by the daemon, and tags are "
    "normalized (lowercased, # stripped, deduped, capped at 8); layer: episodic for events and working state, "
    "semantic for durable facts and decisions, imagined for speculation; near-duplicate captures are skipped and "
    "reported by the daemon, never silently duplicated. Token economy: cite retrieved memories as [mem <id>] "
    "instead of restating their content; prefer pointers to quotes; retrieve only what the task needs. To reuse "
    "prior work, capture conclusions tagged task:<name> and search that tag on the next run.";

namespace {

using nlohmann::json;
using tovrel::json::member;

// One line on standard error, written in one piece; a failure to write it changes nothing.
void say(std::ostream& err, const std::string& line) {
  const std::string text = line + "\n";
  err.write(text.data(), static_cast<std::streamsize>(text.size()));
  err.flush();
  // A stream left in a failed state drops all later writes, so the state is reset to give the next
  // line its chance.
  err.clear();
}

// The name serves only for the log, so a missing or non-string one becomes "unknown" and does not
// fail the handshake.
std::string client_name(const std::optional<json>& params) {
  const json* name = member(member(params ? &*params : nullptr, "clientInfo"), "name");
  if (name == nullptr || !name->is_string()) return "unknown";
  return name->get<std::string>();
}

// Missing params or a missing tool name are protocol errors and answer with kInvalidParams. Only
// what call_tool itself reports becomes a tool result.
JsonRpcResponse tools_call(const JsonRpcRequest& request, DaemonClient& client) {
  if (!request.params) return JsonRpcResponse::failure(request.id, kInvalidParams, "Missing params");
  const json& params = *request.params;
  const json* name = member(&params, "name");
  if (name == nullptr || !name->is_string()) {
    return JsonRpcResponse::failure(request.id, kInvalidParams, "Missing tool name");
  }
  const json* given = member(&params, "arguments");
  // Absent arguments become an empty object; a value that was given is passed on as it is,
  // whatever its type.
  const json arguments = given != nullptr ? *given : json::object();
  auto outcome = call_tool(client, name->get_ref<const std::string&>(), arguments);
  // A failing tool is still a successful call: the assistant reads the failure as the result.
  if (!outcome) return JsonRpcResponse::success(request.id, tool_result("Error: " + outcome.error(), true));
  return JsonRpcResponse::success(request.id, std::move(*outcome));
}

}  // namespace

// Takes no input: the client gets kProtocolVersion whichever version it asked for.
json initialize_result() {
  return json{{"protocolVersion", kProtocolVersion},
              {"capabilities", json{{"tools", json::object()}}},
              {"serverInfo", json{{"name", "tovrel-mcp"}, {"version", kVersion}}},
              {"instructions", kServerInstructions}};
}


// An empty return means that nothing is to be written. A message that cannot be parsed is answered
// without an id, as none could be read from it.
std::optional<JsonRpcResponse> handle_message(std::string_view text, DaemonClient& client, std::ostream& err) {
  auto parsed = parse_request(text);
  if (!parsed) {
    say(err, "JSON parse error: " + parsed.error());
    return JsonRpcResponse::failure(std::nullopt, kParseError, "Parse error: " + parsed.error());
  }
  const JsonRpcRequest& request = *parsed;
  const std::string& method = request.method;
  if (method == "initialize") {
    // The name is the client's own text: it reaches the terminal only with its controls escaped.
    say(err, "MCP client connected: " + shown(client_name(request.params)));
    return JsonRpcResponse::success(request.id, initialize_result());
  }
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "ping") return JsonRpcResponse::success(request.id, json::object());
  if (method == "tools/list") return JsonRpcResponse::success(request.id, tool_catalog());
  if (method == "tools/call") return tools_call(request, client);
  return JsonRpcResponse::failure(request.id, kMethodNotFound, "Method not found: " + method);
}

void write_response(std::ostream& out, std::ostream& err, const JsonRpcResponse& response) {
  const std::string line = serialize_response(response) + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (!out) {
    say(err, "stdout write error: " + stream_fault_text(out, "write failed"));
    out.clear();
    // Clearing the stream resets only its own state; a fault kept in the buffer would remain and
    // spoil the next response. Buffers without such a record fail the cast and are skipped.
    if (auto* source = dynamic_cast<StreamFault*>(out.rdbuf())) source->clear_fault();
    return;
  }
  out.flush();
  out.clear();
}

// Stores at most limit bytes, without the newline. With a limit of 3, "abc" is a Line and "abcd"
// is TooLong, and the latter is still read to its newline so that the next call starts on a fresh
// line.
LineRead read_line(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  std::streambuf* source = in.rdbuf();
  bool too_long = false;
  for (;;) {
    const int c = source->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // Reading straight from the buffer bypasses the stream's own state, so the end is recorded
      // by hand; serve asks in.eof() later.
      in.setstate(std::ios::eofbit);
      if (too_long) return LineRead::TooLong;
      // Text before the end of input counts as a line even without a newline. The next call then
      // finds nothing and returns End.
      return line.empty() ? LineRead::End : LineRead::Line;
    }
    if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
    if (too_long) continue;  // the rest of an overlong line is read and dropped
    if (line.size() == limit) {
      too_long = true;
      line.clear();
      // Clearing alone keeps the capacity, which may have grown to the full limit.
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
}

void serve(std::istream& in, std::ostream& out, std::ostream& err, DaemonClient& client) {
  std::string line;
  while (true) {
    const LineRead read = read_line(in, line, kMaxLineBytes);
    // Checked before the result is used, because a failed read can look like the end of input and
    // leave half a line behind.
    if (stream_has_fault(in) || in.bad()) {  // the line broke off: it is not served
      say(err, "stdin read error: " + stream_fault_text(in, "read failed"));
      break;
    }
    if (read == LineRead::End) break;
    // A bad line costs its own answer, never the session.
    if (read == LineRead::TooLong) {
      say(err, "JSON parse error: line longer than 16 MiB");
      write_response(out, err, JsonRpcResponse::failure(std::nullopt, kParseError, "Parse error: line longer than 16 MiB"));
      continue;
    }
    // A CR belongs to the line end only if a newline followed it, which is not so for a last line
    // cut short by the end of input.
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    if (!tovrel::json::is_valid_utf8(line)) {
      say(err, "JSON parse error: the line is not valid UTF-8");
      write_response(out, err, JsonRpcResponse::failure(std::nullopt, kParseError, "Parse error: the line is not valid UTF-8"));
      continue;
    }
    const std::string_view text = tovrel::utf8::trim_white_space(line);
    // Blank lines are passed over without an answer.
    if (text.empty()) continue;
    if (auto reply = handle_message(text, client, err)) write_response(out, err, *reply);
  }
  say(err, "Tovrel by Brennhavik Systems MCP server shutting down.");
}

int run_bridge(int argc, char** argv) {
  // A reader of standard output that went away must cost a reply, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const BridgeCli cli = parse_bridge_cli(argc, argv);

  // Standard error comes first, so that a failure to create the client can still be reported. Each
  // buffer is declared before its stream, which keeps a pointer to it.
  FdOutBuf err_buffer(STDERR_FILENO);
  std::ostream err(&err_buffer);
  say(err, "Tovrel by Brennhavik Systems MCP server v" + std::string(kVersion) + " starting (tovreld: " +
               cli.tovreld_url + ")");
  auto client = DaemonClient::create(cli.tovreld_url);
  if (!client) {
    say(err, "Error: " + client.error());
    return 1;
  }
  FdInBuf in_buffer(STDIN_FILENO);
  std::istream in(&in_buffer);
  FdOutBuf out_buffer(STDOUT_FILENO);
  std::ostream out(&out_buffer);
  serve(in, out, err, *client);
  // The result is 0 whether serve stopped at the end of input or at a read fault; only a client
  // that could not be created gives 1.
  return 0;
}

}  // namespace tovrel::mcp
