#pragma once
// Translation between Beast's wire messages and the server's Request and
// Response values: what the server does with a parsed request before the
// router sees it, and with the router's answer before it is written.
// Includes Beast: only server.cpp and the request fuzzer include this.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"

namespace zorian::http {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The answer's own text followed by its shared read-only pieces
// (Response::body, then Response::pieces), handed to the socket as they are:
// the serializer gathers up to kGather of them into one write instead of
// copying them into one buffer. An answer without pieces costs no more than
// a plain text body.
struct PiecesBody {
  struct value_type {
    std::string text;
    std::vector<BodyPiece> pieces;
  };

  static uint64_t size(const value_type& body) {
    uint64_t n = body.text.size();
    for (const auto& piece : body.pieces) n += piece.bytes.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = std::vector<boost::asio::const_buffer>;
    static constexpr size_t kGather = 64;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const_buffers_type out;
      if (!textSent_) {
        textSent_ = true;
        if (!body_.text.empty()) out.emplace_back(body_.text.data(), body_.text.size());
      }
      while (next_ < body_.pieces.size() && out.size() < kGather) {
        const auto& bytes = body_.pieces[next_++].bytes;
        if (!bytes.empty()) out.emplace_back(bytes.data(), bytes.size());
      }
      if (out.empty()) return boost::none;
      return {{std::move(out), next_ < body_.pieces.size()}};
    }

   private:
    const value_type& body_;
    bool textSent_ = false;
    size_t next_ = 0;
  };
};

using WireAnswer = boost::beast::http::response<PiecesBody>;

// The body cap of a request whose head has arrived: the route's own, or the
// server's default when the route declares none.
size_t BodyLimitOf(const Router& router, const ServerOptions& options, std::string_view method,
                   std::string_view target);

// The request the router serves. The body moves out of `message` (the head
// stays, for an upgrade); `bodyFile` holds it instead when it was spilled.
Request ToRequest(WireRequest& message, std::shared_ptr<const BodyFile> bodyFile,
                  std::string peerAddress, uint16_t peerPort);

// The answer to write for the router's `response` to a request of HTTP
// `version`: a status outside 100..999 becomes 500, framing fields and
// fields that would split the header block are dropped, statuses without a
// body carry none, a HEAD answer keeps its length but not its bytes. The
// body is `response.body` followed by its shared pieces, never copied.
WireAnswer ToAnswer(Response& response, unsigned version, bool head, bool keepAlive);

}  // namespace zorian::http
