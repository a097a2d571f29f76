// Beast's HTTP/1.1 parser (the grammar, framing and limits of
// basic_parser) keeping what the tunnel uses of a message: the start line,
// the header fields in arrival order in one buffer of its own, and the
// body as a string. No field container, no allocation per field.
//
// Fields that follow a chunked body (trailers) are not among fields().
// Usage is basic_parser's: put(), put_eof(), header_limit(), body_limit(),
// eager(), skip(), is_header_done(), is_done(), content_length(), ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/container/small_vector.hpp>

namespace quorvane::httpx {

template <bool isRequest>
class HeadParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  using Field = std::pair<std::string_view, std::string_view>;
  using Fields = boost::container::small_vector<Field, 24>;

  std::string_view method() const { return view(method_); }  // requests
  std::string_view target() const { return view(target_); }  // requests
  std::string_view reason() const { return view(reason_); }  // answers: as sent
  unsigned status() const { return status_; }                // answers
  unsigned version() const { return version_; }              // 10, 11
  // The header fields in arrival order, as views valid until the next put().
  Fields fields() const {
    Fields out;
    for (std::size_t i = 0; i < headerFields_; ++i) out.emplace_back(view(fields_[i].first), view(fields_[i].second));
    return out;
  }
  std::string& body() { return body_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  struct Span {
    std::uint32_t at = 0, size = 0;
  };

  Span keep(string_view s) {
    // Most heads' text fits in one allocation of this size; a larger head
    // grows it as a string does.
    if (text_.capacity() < kTextReserve) text_.reserve(kTextReserve);
    Span out{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s.size())};
    text_.append(s.data(), s.size());
    return out;
  }
  std::string_view view(Span s) const { return std::string_view(text_).substr(s.at, s.size); }

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    method_ = keep(method);
    target_ = keep(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    status_ = static_cast<unsigned>(code);
    reason_ = keep(reason);
    version_ = static_cast<unsigned>(version);
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    if (headerDone_) return;  // a trailer
    fields_.emplace_back(keep(name), keep(value));
  }
  void on_header_impl(error_code&) override {
    headerDone_ = true;
    headerFields_ = fields_.size();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > body_.max_size()) {
      ec = boost::beast::http::error::buffer_overflow;
      return;
    }
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(string_view s, error_code&) override {
    body_.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view s, error_code&) override {
    body_.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}

  static constexpr std::size_t kTextReserve = 512;
  std::string text_;
  boost::container::small_vector<std::pair<Span, Span>, 24> fields_;
  std::size_t headerFields_ = 0;
  bool headerDone_ = false;
  Span method_, target_, reason_;
  unsigned status_ = 0;
  unsigned version_ = 0;
  std::string body_;
};

}  // namespace quorvane::httpx
