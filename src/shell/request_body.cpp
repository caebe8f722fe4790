// Reading a scheme request's body without blocking the GTK main thread: piece by piece
// through the main loop, each read done by GIO off the main thread, with a size limit.
#include "shell/core.hpp"

namespace corv::shell {

namespace {

constexpr gsize kPiece = gsize(1) << 20;

struct BodyReader {
  GInputStream* in = nullptr;
  size_t limit = 0;
  BodyRead result;
  std::function<void(BodyRead)> done;
};

void finish(BodyReader* r) {
  g_object_unref(r->in);
  auto done = std::move(r->done);
  BodyRead result = std::move(r->result);
  delete r;
  done(std::move(result));
}

void on_piece(GObject* source, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<BodyReader*>(data);
  GError* err = nullptr;
  GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &err);
  if (!piece) {
    r->result.error = err ? err->message : "the body could not be read";
    g_clear_error(&err);
    return finish(r);
  }
  gsize n = 0;
  const auto* p = static_cast<const uint8_t*>(g_bytes_get_data(piece, &n));
  if (n == 0) {
    g_bytes_unref(piece);
    return finish(r);
  }
  if (n > r->limit - r->result.bytes.size()) {
    // Nothing past the limit is read: the rest of the body stays unread.
    g_bytes_unref(piece);
    r->result.too_large = true;
    r->result.bytes.clear();
    r->result.bytes.shrink_to_fit();
    return finish(r);
  }
  r->result.bytes.insert(r->result.bytes.end(), p, p + n);
  g_bytes_unref(piece);
  g_input_stream_read_bytes_async(r->in, kPiece, G_PRIORITY_DEFAULT, nullptr, on_piece, r);
}

}  // namespace

void read_request_body(WebKitURISchemeRequest* req, size_t limit, std::function<void(BodyRead)> done) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return done(BodyRead{});
  auto* r = new BodyReader;
  r->in = in;
  r->limit = limit;
  r->done = std::move(done);
  g_input_stream_read_bytes_async(in, kPiece, G_PRIORITY_DEFAULT, nullptr, on_piece, r);
}

}  // namespace corv::shell
