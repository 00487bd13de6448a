#pragma once
// An HTTP request and the HTTP response head, as URL loading hands them around.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

// Header fields in the order sent or received; names compare without regard to case.
class HTTPHeaders {
 public:
  // Replaces every field of that name (or adds it).
  void set(const std::string& name, const std::string& value);
  // Adds another field of that name (as received).
  void add(const std::string& name, const std::string& value);
  void remove(const std::string& name);
  // The first field of that name.
  std::optional<std::string> value(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct URLRequest {
  std::string url;
  std::string httpMethod = "GET";
  HTTPHeaders allHTTPHeaderFields;
  std::string httpBody;
  // Seconds. For delegate tasks an idle time-out (no byte moved for that long); for tasks with
  // a completion handler the limit of the whole exchange.
  double timeoutInterval = 60.0;

  URLRequest() = default;
  explicit URLRequest(std::string u, double timeout = 60.0) : url(std::move(u)), timeoutInterval(timeout) {}
  void setValue(const std::string& value, const std::string& field) { allHTTPHeaderFields.set(field, value); }
  std::optional<std::string> value(const std::string& field) const {
    return allHTTPHeaderFields.value(field);
  }
};

struct HTTPURLResponse {
  std::string url;  // the address that answered (after redirects)
  int statusCode = 0;
  HTTPHeaders allHeaderFields;
  // From Content-Length; -1 when the answer announces none.
  std::int64_t expectedContentLength = -1;

  std::optional<std::string> value(const std::string& field) const { return allHeaderFields.value(field); }
};

}  // namespace platform::net
