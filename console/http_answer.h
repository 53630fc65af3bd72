// One console answer as a value: status, header lines in order and body.
// The routes build answers; the server formats and sends them in one place.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<HttpHeader> headers;  // sent in this order, Content-Length included
  // Shared, so that the page and one frame's JPEG are sent to many clients
  // without a copy each. Never null.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();

  std::string_view Body() const { return *body; }
};

// 200 with the body and its content type, not to be cached or sniffed.
HttpAnswer OkAnswer(std::shared_ptr<const std::string> body, std::string_view contentType);
HttpAnswer OkAnswer(std::string body, std::string_view contentType);

// A status with a plain-text body.
HttpAnswer ErrorAnswer(int status, std::string_view reason, std::string body);

// The fixed not-found answer: no content type, body "404".
HttpAnswer NotFoundAnswer();

// A JPEG picture, not to be cached.
HttpAnswer JpegAnswer(std::shared_ptr<const std::string> jpeg);

}  // namespace console
