#pragma once
// One HTTP request to a local server (the daemon or a stand-in), for black-box tests.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::test {

struct HttpReply {
  long status = 0;  // 0: no reply (refused, timed out)
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// `url` must name 127.0.0.1 or ::1. A POST or PATCH body is sent as application/json.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace tovrel::test
