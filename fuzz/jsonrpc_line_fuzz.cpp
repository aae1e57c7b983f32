// The bridge's line loop on arbitrary standard input: every line gets its answer (or none, for a
// notification), a bad line never ends the session, and every reply is one line of JSON. The
// daemon it would call is a closed loopback port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "daemon_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto client = tovrel::mcp::DaemonClient::create("http://127.0.0.1:9");
  if (!client) std::abort();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  std::ostringstream err;
  tovrel::mcp::serve(in, out, err, *client);
  std::istringstream replies(out.str());
  for (std::string line; std::getline(replies, line);) {
    if (!nlohmann::json::accept(line)) std::abort();
  }
  if (err.str().find("shutting down") == std::string::npos) std::abort();  // the loop ran to the end
  return 0;
}
