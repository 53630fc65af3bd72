/*
 * Builds the console's answers as values: each function sets status, reason, an ordered header
 * list and a body, and derives Content-Length from the body it stores. The success and JPEG
 * answers keep the caller's shared body pointer, while the error and not-found answers allocate
 * their own.
 */
#include "console/http_answer.h"

#include <utility>

namespace console {

namespace {

// Counts bytes, not characters: a UTF-8 body of three two-byte letters gives "6".
HttpHeader ContentLength(const std::string& body) { return {"Content-Length", std::to_string(body.size())}; }

const HttpHeader kNoStore{"Cache-Control", "no-store"};
const HttpHeader kNoSniff{"X-Content-Type-Options", "nosniff"};
const HttpHeader kClose{"Connection", "close"};

}  // namespace

HttpAnswer OkAnswer(std::shared_ptr<const std::string> body, std::string_view contentType) {
  HttpAnswer a;
  // Content-Length is read through *body before the pointer moves into the answer, so body must
  // not be null.
  a.headers = {{"Content-Type", std::string(contentType)}, ContentLength(*body), kNoStore, kNoSniff, kClose};
  a.body = std::move(body);
  return a;
}

HttpAnswer OkAnswer(std::string body, std::string_view contentType) {
  return OkAnswer(std::make_shared<const std::string>(std::move(body)), contentType);
}

HttpAnswer ErrorAnswer(int status, std::string_view reason, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.reason = std::string(reason);
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, ContentLength(body), kNoStore, kClose};
  a.body = std::make_shared<const std::string>(std::move(body));
  return a;
}

HttpAnswer NotFoundAnswer() {
  HttpAnswer a;
  a.status = 404;
  a.reason = "Not Found";
  a.body = std::make_shared<const std::string>("404");
  // Headers are filled after the body because Content-Length reads *a.body; the fixed body "404"
  // gives Content-Length 3.
  a.headers = {ContentLength(*a.body), kClose};
  return a;
}

HttpAnswer JpegAnswer(std::shared_ptr<const std::string> jpeg) {
  HttpAnswer a;
  a.headers = {{"Content-Type", "image/jpeg"}, ContentLength(*jpeg), kNoStore, kClose};
  a.body = std::move(jpeg);
  return a;
}

}  // namespace console
